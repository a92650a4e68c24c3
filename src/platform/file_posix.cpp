#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mapkit {

namespace {

int ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return errno;
  return 0;
}

}  // namespace

bool IsOrdinaryFile(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

int OpenOrdinaryFileForReading(const char* path, FileHandle& handle) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused below.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return EINVAL;
  }
  if (const int error = ClearNonBlocking(fd); error != 0) {
    close(fd);
    return error;
  }
  handle.fd = fd;
  return 0;
}

int CreateFileForWriting(const char* path, FileHandle& handle) {
  // A FIFO without a reader fails at once (ENXIO) instead of waiting for one.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  if (const int error = ClearNonBlocking(fd); error != 0) {
    close(fd);
    return error;
  }
  handle.fd = fd;
  return 0;
}

long ReadBytes(FileHandle handle, void* buffer, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = read(handle.fd, bytes + done, count - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return done == 0 ? -1 : static_cast<long>(done);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

long WriteBytes(FileHandle handle, const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = write(handle.fd, bytes + done, count - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return done == 0 ? -1 : static_cast<long>(done);
    }
    if (put == 0) break;
    done += static_cast<std::size_t>(put);
  }
  return static_cast<long>(done);
}

long long CurrentPosition(FileHandle handle) {
  return static_cast<long long>(lseek(handle.fd, 0, SEEK_CUR));
}

int SeekTo(FileHandle handle, long long position) {
  return lseek(handle.fd, static_cast<off_t>(position), SEEK_SET) < 0 ? errno : 0;
}

int CloseFile(FileHandle& handle) {
  if (handle.fd < 0) return 0;
  const int result = close(handle.fd);
  handle.fd = -1;
  return result != 0 ? errno : 0;
}

}  // namespace mapkit

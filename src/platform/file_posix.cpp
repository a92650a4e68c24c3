#include "platform/file.h"
#include "platform/unique_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

FileHandle StandardInput() {
  return FileHandle{STDIN_FILENO};
}

FileHandle StandardOutput() {
  return FileHandle{STDOUT_FILENO};
}

void UseBinaryStandardStreams() {}

bool PathExists(const char* path) {
  struct stat info {};
  return lstat(path, &info) == 0;
}

int CreateUniqueFile(char* name_template, FileHandle& handle) {
  // Not mkstemp: its files are private to the owner, where a converted picture should get
  // the permissions the umask gives every new file.
  const std::size_t length = std::strlen(name_template);
  if (length < 6) return EINVAL;
  char* suffix = name_template + length - 6;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t seed = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
                       static_cast<std::uint64_t>(getpid()) << 20U;
  for (int attempt = 0; attempt < 100; ++attempt) {
    NextUniqueSuffix(seed, suffix);
    const int fd = open(name_template, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      handle.fd = fd;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int RenameFile(const char* from, const char* to, bool replace_existing) {
  if (replace_existing) return rename(from, to) == 0 ? 0 : errno;
  // A second name, then the first one dropped: link never replaces what is there.
  if (link(from, to) == 0) {
    // The new name is in place; a first name that would not go only leaves a spare name.
    (void)unlink(from);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // File systems without hard links: the check and the rename are two steps there.
  if (PathExists(to)) return EEXIST;
  return rename(from, to) == 0 ? 0 : errno;
}

int RemoveFile(const char* path) {
  return unlink(path) == 0 ? 0 : errno;
}

}  // namespace mapkit

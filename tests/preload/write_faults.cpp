// Loaded into a program under test with LD_PRELOAD: writes to ordinary files become slow and
// short, and closes of them can fail, as pipes, terminals, signals, network file systems and
// busy disks make them. Set by the environment:
//   MAP_TEST_WRITE_STEP=N      each write() to an ordinary file takes at most N bytes
//   MAP_TEST_WRITE_PAUSE_US=U  and waits U microseconds first
//   MAP_TEST_CLOSE_ERROR=1     close() of an ordinary file open for writing closes it, then
//                              fails with EIO
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

long Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : 0;
}

bool IsOrdinaryFile(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The parameters keep names of their own, not the C library's.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  static const long step = Setting("MAP_TEST_WRITE_STEP");
  static const long pause = Setting("MAP_TEST_WRITE_PAUSE_US");
  if (step > 0 && IsOrdinaryFile(fd)) {
    if (pause > 0) {
      const timespec wait = {pause / 1000000, pause % 1000000 * 1000};
      nanosleep(&wait, nullptr);
    }
    if (count > static_cast<size_t>(step)) count = static_cast<size_t>(step);
  }
  return next(fd, buffer, count);
}

extern "C" int close(int fd) {
  static const auto next = Next<int (*)(int)>("close");
  static const bool fail = Setting("MAP_TEST_CLOSE_ERROR") != 0;
  const int flags = fcntl(fd, F_GETFL);
  const bool failing = fail && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && IsOrdinaryFile(fd);
  const int result = next(fd);
  if (!failing || result != 0) return result;
  errno = EIO;
  return -1;
}

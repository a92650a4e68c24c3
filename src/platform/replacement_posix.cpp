#include "platform/replacement.h"
#include "platform/unique_name.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace mapkit {

namespace {

bool CopyName(const char* name, char* to) {
  const std::size_t length = std::strlen(name);
  if (length >= kReplacementNameCapacity) return false;
  std::memcpy(to, name, length + 1);
  return true;
}

bool TemporaryNameBeside(const char* target, char* temporary) {
  const char* slash = std::strrchr(target, '/');
  const std::size_t folder = slash == nullptr ? 0 : static_cast<std::size_t>(slash - target) + 1;
  return MakeTemporaryName(target, folder, temporary, kReplacementNameCapacity);
}

// Whether a new file renamed over the one described would lose what that one is.
bool MustWriteInPlace(const struct stat& old, const char* target) {
  if (!S_ISREG(old.st_mode) || old.st_nlink > 1) return true;
  if (old.st_uid != geteuid() && geteuid() != 0) return true;
  // A file that may not be written is refused by its own open, as it always was.
  return faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0;
}

// The old file's owner, group and permission bits on the new one; the owner only where it
// can be given (a process may give a file its own groups, only root any owner).
void KeepOwnerAndMode(int fd, const struct stat& old) {
  const uid_t owner = geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1);
  (void)!fchown(fd, owner, old.st_gid);
  (void)fchmod(fd, old.st_mode & 07777);
}

// The temporary file being written, for a signal that ends the run to remove: a signal
// handler can reach nothing else.
constexpr int kSignalsThatEndTheRun[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const char* volatile g_temporary = nullptr;
struct sigaction g_previous[std::size(kSignalsThatEndTheRun)];

void RemoveTemporaryAndResignal(int signal_number) {
  const char* temporary = g_temporary;
  if (temporary != nullptr) (void)unlink(temporary);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void GuardTemporary(const char* temporary) {
  g_temporary = temporary;
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryAndResignal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignalsThatEndTheRun); ++i) {
    sigaction(kSignalsThatEndTheRun[i], &action, &g_previous[i]);
  }
}

}  // namespace

void StopGuardingTemporary() {
  for (std::size_t i = 0; i < std::size(kSignalsThatEndTheRun); ++i) {
    sigaction(kSignalsThatEndTheRun[i], &g_previous[i], nullptr);
  }
  g_temporary = nullptr;
}

namespace {

int WriteInPlace(const char* path, Replacement& output) {
  output.beside = false;
  return CreateFileForWriting(path, output.handle);
}

// Where the new file goes: the name itself, or a link's final target. False when that
// cannot be told; the name is then written into.
bool FindTarget(const char* path, const struct stat& link, char* target) {
  if (!S_ISLNK(link.st_mode)) return CopyName(path, target);
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr && CopyName(resolved, target);
}

// Creates the temporary file beside output.target; old describes the file it replaces, or
// is null.
int BeginBeside(const char* path, const struct stat* old, Replacement& output) {
  // A signal that comes while the file is being made waits until it is guarded.
  sigset_t ending;
  sigset_t previous;
  sigemptyset(&ending);
  for (const int signal_number : kSignalsThatEndTheRun) sigaddset(&ending, signal_number);
  sigprocmask(SIG_BLOCK, &ending, &previous);
  const int error = CreateUniqueFile(output.temporary, output.handle);
  if (error == 0) GuardTemporary(output.temporary);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (error == EACCES || error == EPERM || error == EROFS) {
    // A folder that takes no new file, though the file in it may be written.
    return old != nullptr ? WriteInPlace(path, output) : error;
  }
  if (error != 0) return error;
  if (old != nullptr) KeepOwnerAndMode(output.handle.fd, *old);
  output.beside = true;
  return 0;
}

}  // namespace

int BeginReplacement(const char* path, bool replace_existing, Replacement& output) {
  output.replace_existing = replace_existing;
  output.beside = false;
  struct stat link {};
  const bool exists = lstat(path, &link) == 0;
  if (exists && !replace_existing) return EEXIST;
  struct stat old {};
  const bool reaches_file = exists && stat(path, &old) == 0;
  // A dangling link is followed by the open, which makes its target.
  if (exists && !reaches_file) return WriteInPlace(path, output);
  if (!FindTarget(path, link, output.target) ||
      (reaches_file && MustWriteInPlace(old, output.target)) ||
      !TemporaryNameBeside(output.target, output.temporary)) {
    return WriteInPlace(path, output);
  }
  return BeginBeside(path, reaches_file ? &old : nullptr, output);
}

bool IsSameFile(const char* first, const char* second) {
  struct stat a {};
  struct stat b {};
  return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void FailWritesPastTheFileSizeLimit() {
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace mapkit

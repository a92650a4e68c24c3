// Files on Windows: opened by their wide (UTF-16) names through CreateFileW, then used as
// C runtime descriptors in binary mode. Names arrive as UTF-8; nothing is allocated.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/file.h"
#include "platform/unique_name.h"
#include "platform/wide_name_windows.h"

namespace mapkit {

namespace {

int ErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

// A disk file that is not a folder; devices (NUL, CON, COM1, ...) and pipes are not.
bool IsDiskFile(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileInformationByHandle(file, &information) != 0 &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE OpenByName(const char* path, DWORD access, DWORD disposition, DWORD flags, int& error) {
  WideName name;
  if (!ToWideName(path, name)) {
    error = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE file = CreateFileW(name.text, access, kShareAll, nullptr, disposition, flags,
                                  nullptr);
  error = file == INVALID_HANDLE_VALUE ? ErrnoFromLastError() : 0;
  return file;
}

// Hands the open file to the C runtime; the descriptor then owns it.
int AdoptHandle(HANDLE file, int mode, FileHandle& handle) {
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), mode | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return EMFILE;
  }
  handle.fd = fd;
  return 0;
}

}  // namespace

bool IsOrdinaryFile(const char* path) {
  int error = 0;
  // No access asked for: only the kind of the file is learnt. Folders open only with
  // FILE_FLAG_BACKUP_SEMANTICS, and are then refused by IsDiskFile.
  const HANDLE file = OpenByName(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, error);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ordinary = IsDiskFile(file);
  CloseHandle(file);
  return ordinary;
}

int OpenOrdinaryFileForReading(const char* path, FileHandle& handle) {
  int error = 0;
  const HANDLE file = OpenByName(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, error);
  if (file == INVALID_HANDLE_VALUE) return error;
  if (!IsDiskFile(file)) {
    CloseHandle(file);
    return EINVAL;
  }
  return AdoptHandle(file, _O_RDONLY, handle);
}

int CreateFileForWriting(const char* path, FileHandle& handle) {
  int error = 0;
  // OPEN_ALWAYS and a cut to length 0, rather than CREATE_ALWAYS: CREATE_ALWAYS refuses a
  // hidden or system file, which the overwrite question has already let through. A device
  // such as NUL is opened and written as it is.
  const HANDLE file = OpenByName(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, error);
  if (file == INVALID_HANDLE_VALUE) return error;
  if (GetFileType(file) == FILE_TYPE_DISK && SetEndOfFile(file) == 0) {
    error = ErrnoFromLastError();
    CloseHandle(file);
    return error;
  }
  return AdoptHandle(file, _O_WRONLY, handle);
}

long ReadBytes(FileHandle handle, void* buffer, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t left = count - done;
    const unsigned int ask = left > INT_MAX ? INT_MAX : static_cast<unsigned int>(left);
    const int got = _read(handle.fd, bytes + done, ask);
    if (got < 0) return done == 0 ? -1 : static_cast<long>(done);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

long WriteBytes(FileHandle handle, const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t left = count - done;
    const unsigned int ask = left > INT_MAX ? INT_MAX : static_cast<unsigned int>(left);
    const int put = _write(handle.fd, bytes + done, ask);
    if (put < 0) return done == 0 ? -1 : static_cast<long>(done);
    if (put == 0) break;
    done += static_cast<std::size_t>(put);
  }
  return static_cast<long>(done);
}

long long CurrentPosition(FileHandle handle) {
  return _lseeki64(handle.fd, 0, SEEK_CUR);
}

int SeekTo(FileHandle handle, long long position) {
  return _lseeki64(handle.fd, position, SEEK_SET) < 0 ? errno : 0;
}

int CloseFile(FileHandle& handle) {
  if (handle.fd < 0) return 0;
  const int result = _close(handle.fd);
  handle.fd = -1;
  return result != 0 ? errno : 0;
}

FileHandle StandardInput() {
  return FileHandle{0};
}

FileHandle StandardOutput() {
  return FileHandle{1};
}

void UseBinaryStandardStreams() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

bool PathExists(const char* path) {
  WideName name;
  return ToWideName(path, name) && GetFileAttributesW(name.text) != INVALID_FILE_ATTRIBUTES;
}

int CreateUniqueFile(char* name_template, FileHandle& handle) {
  std::size_t length = 0;
  while (name_template[length] != '\0') ++length;
  if (length < 6) return EINVAL;
  char* suffix = name_template + length - 6;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15u ^
                       static_cast<std::uint64_t>(GetCurrentProcessId()) << 20U;
  for (int attempt = 0; attempt < 100; ++attempt) {
    NextUniqueSuffix(seed, suffix);
    int error = 0;
    const HANDLE file =
        OpenByName(name_template, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, error);
    if (file != INVALID_HANDLE_VALUE) return AdoptHandle(file, _O_WRONLY, handle);
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

int RenameFile(const char* from, const char* to, bool replace_existing) {
  WideName old_name;
  WideName new_name;
  if (!ToWideName(from, old_name) || !ToWideName(to, new_name)) return EINVAL;
  const DWORD flags = replace_existing ? MOVEFILE_REPLACE_EXISTING : 0;
  return MoveFileExW(old_name.text, new_name.text, flags) != 0 ? 0 : ErrnoFromLastError();
}

int RemoveFile(const char* path) {
  WideName name;
  if (!ToWideName(path, name)) return EINVAL;
  return DeleteFileW(name.text) != 0 ? 0 : ErrnoFromLastError();
}

}  // namespace mapkit

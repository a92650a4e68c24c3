#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/replacement.h"
#include "platform/unique_name.h"
#include "platform/wide_name_windows.h"

namespace mapkit {

namespace {

bool TemporaryNameBeside(const char* path, char* temporary) {
  std::size_t folder = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '/' || path[i] == '\\' || path[i] == ':') folder = i + 1;
  }
  return MakeTemporaryName(path, folder, temporary, kReplacementNameCapacity);
}

// Opens the file without asking for access, to learn what it is.
HANDLE OpenToLook(const WideName& name) {
  return CreateFileW(name.text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

struct Existing {
  bool found = false;
  bool disk_file = false;
  DWORD attributes = 0;
  DWORD links = 0;
};

Existing Look(const char* path) {
  Existing existing;
  WideName name;
  if (!ToWideName(path, name)) return existing;
  const HANDLE file = OpenToLook(name);
  if (file == INVALID_HANDLE_VALUE) {
    existing.found = GetFileAttributesW(name.text) != INVALID_FILE_ATTRIBUTES;
    return existing;
  }
  existing.found = true;
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) != 0 &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    existing.disk_file = true;
    existing.attributes = information.dwFileAttributes;
    existing.links = information.nNumberOfLinks;
  }
  CloseHandle(file);
  return existing;
}

// Attributes a new file takes over from the one it replaces.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Devices, files with other hard links, links and read-only files are written into (the
// open of a read-only file fails as it always did).
bool MustWriteInPlace(const Existing& existing) {
  if (!existing.disk_file || existing.links > 1) return true;
  return (existing.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
}

int WriteInPlace(const char* path, Replacement& output) {
  output.beside = false;
  return CreateFileForWriting(path, output.handle);
}

bool Identify(const char* path, BY_HANDLE_FILE_INFORMATION& information) {
  WideName name;
  if (!ToWideName(path, name)) return false;
  const HANDLE file = OpenToLook(name);
  if (file == INVALID_HANDLE_VALUE) return false;
  const BOOL got = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  return got != 0;
}

}  // namespace

int BeginReplacement(const char* path, bool replace_existing, Replacement& output) {
  output.replace_existing = replace_existing;
  output.beside = false;
  const Existing existing = Look(path);
  if (existing.found && !replace_existing) return EEXIST;
  if (existing.found && MustWriteInPlace(existing)) return WriteInPlace(path, output);
  const std::size_t length = std::strlen(path);
  if (length >= kReplacementNameCapacity || !TemporaryNameBeside(path, output.temporary)) {
    return WriteInPlace(path, output);
  }
  std::memcpy(output.target, path, length + 1);
  const int error = CreateUniqueFile(output.temporary, output.handle);
  if (error == EACCES) return existing.found ? WriteInPlace(path, output) : error;
  if (error != 0) return error;
  if (existing.found) {
    WideName name;
    if (ToWideName(output.temporary, name)) {
      (void)SetFileAttributesW(name.text, existing.attributes & kKeptAttributes);
    }
  }
  output.beside = true;
  return 0;
}

// Nothing guards it: an interrupt ends the run through the console's handler.
void StopGuardingTemporary() {}

bool IsSameFile(const char* first, const char* second) {
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  return Identify(first, a) && Identify(second, b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

void FailWritesPastTheFileSizeLimit() {}

}  // namespace mapkit

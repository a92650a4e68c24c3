// Outputs that appear only when complete: replacement_posix.cpp and replacement_windows.cpp.
// An ordinary file is written under a temporary name in its folder and renamed into place
// once every byte is there, so that a failed, interrupted or racing run leaves the old file
// or a complete new one. The new file keeps the old one's permission bits (on Windows its
// attributes), and a symbolic link is replaced at its target. Written into directly, as it
// is: a name that is not an ordinary file (a FIFO, a device), a file with other hard links
// (a new file would part them), a file of another owner, one that may not be written
// (whose open then fails as it would have), and a file whose folder takes no new file.
// Nothing here prints or allocates.
#pragma once

#include <cstddef>

#include "platform/file.h"

namespace mapkit {

// Room for a name and its temporary twin: longer names are written into directly.
inline constexpr std::size_t kReplacementNameCapacity = 4200;

struct Replacement {
  FileHandle handle;
  bool beside = false;            // the bytes go to temporary, renamed over target at the end
  bool replace_existing = false;  // whether the rename may replace a file called target
  char target[kReplacementNameCapacity] = {};
  char temporary[kReplacementNameCapacity] = {};
};

// Opens the output called path. replace_existing false refuses a name that is there
// (EEXIST), also when it appears before the rename. Returns 0 or an errno code.
int BeginReplacement(const char* path, bool replace_existing, Replacement& output);

// Closes the output and puts a temporary file in its place. Returns 0 or an errno code;
// on failure the temporary file is removed and what was there stays.
int FinishReplacement(Replacement& output);

// Closes the output and removes a temporary file: the old file stays as it was (a file
// written into directly keeps what was written).
void AbandonReplacement(Replacement& output);

// The platform's part of both: no signal that ends the run removes the temporary file
// any more.
void StopGuardingTemporary();

// True when both names are one file (device and inode; on Windows volume and file index).
bool IsSameFile(const char* first, const char* second);

// Writes past a file-size limit fail (EFBIG) instead of ending the process (SIGXFSZ).
void FailWritesPastTheFileSizeLimit();

}  // namespace mapkit

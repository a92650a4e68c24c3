// The library's window on the file system: POSIX descriptors behind a few small calls.
// Failures come back as values (errno codes or -1 counts); nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mapkit {

struct FileHandle {
  int fd = -1;
};

// A regular file after following symbolic links; directories, devices, FIFOs and
// sockets are not ordinary files.
bool IsOrdinaryFile(const char* path);

// Opens an ordinary file for reading as bytes. Anything else (missing, a directory, a
// FIFO, a device) fails without blocking. Returns 0 or an errno code.
int OpenOrdinaryFileForReading(const char* path, FileHandle& handle);

// Creates a file for writing, emptying an existing one. Never blocks on a FIFO without a
// reader. Returns 0 or an errno code.
int CreateFileForWriting(const char* path, FileHandle& handle);

// Reads up to count bytes, as many as arrive before the end of the file. Returns the
// number read, or -1 when the read failed before anything arrived.
long ReadBytes(FileHandle handle, void* buffer, std::size_t count);

// Writes count bytes. Returns the number written (less than count on a short write), or
// -1 when nothing could be written.
long WriteBytes(FileHandle handle, const void* buffer, std::size_t count);

// Current position, or -1 with errno set.
long long CurrentPosition(FileHandle handle);

// Moves to position from the start. Returns 0 or an errno code.
int SeekTo(FileHandle handle, long long position);

// Closes an open handle and marks it closed. Returns 0 or an errno code.
int CloseFile(FileHandle& handle);

}  // namespace mapkit

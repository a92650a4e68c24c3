// The library's window on the file system: a few small calls over the platform's files,
// file_posix.cpp and file_windows.cpp. Names are UTF-8. Every file is opened as bytes,
// without line-end translation. Failures come back as values (errno codes or -1 counts);
// nothing here prints or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mapkit {

// A POSIX descriptor, or on Windows a C runtime descriptor over the file's handle.
struct FileHandle {
  int fd = -1;
};

// A regular file after following symbolic links (on Windows a disk file, hidden and
// system files included); directories, devices, FIFOs, pipes and sockets are not
// ordinary files.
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

// The process's standard input and output, as byte streams.
FileHandle StandardInput();
FileHandle StandardOutput();

// Makes standard input, output and error carry bytes as they are (on Windows they would
// otherwise turn "\n" into "\r\n" and end at a Ctrl-Z); does nothing where they already do.
void UseBinaryStandardStreams();

// True when anything (a file, a folder, a link, even a dangling one) has this name.
bool PathExists(const char* path);

// Creates a new, empty file for writing whose name is name_template with its last six
// characters (which must be "XXXXXX") replaced by a name no file has yet; name_template is
// changed in place. The file gets the permissions an ordinary new file gets. Returns 0 or
// an errno code.
int CreateUniqueFile(char* name_template, FileHandle& handle);

// Gives the file from the name to, in the same folder; replace_existing says whether a
// file already called to is replaced (atomically) or left alone (EEXIST). Returns 0 or an
// errno code; on failure from keeps its name.
int RenameFile(const char* from, const char* to, bool replace_existing);

// Removes the name of a file. Returns 0 or an errno code.
int RemoveFile(const char* path);

}  // namespace mapkit

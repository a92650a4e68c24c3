// Stream: where the writers put their bytes and the bitmap reader takes them from, either an
// open file or a block of the caller's memory. A file handle converts to a stream, so that
// code written for files takes memory as well.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace mapkit {

// Caller's memory: bytes [0, size) are there to be read, or [0, capacity) to be written.
// A write that would pass capacity writes nothing and sets overflowed; position and end
// tell where the next byte goes and how far the written bytes reach.
struct MemoryFile {
  const std::uint8_t* source = nullptr;
  std::uint8_t* target = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::size_t position = 0;
  std::size_t end = 0;
  bool overflowed = false;
};

struct Stream {
  FileHandle file;
  MemoryFile* memory = nullptr;

  // Implicit on purpose: every place that takes a stream takes a file handle as it is.
  // cppcheck-suppress noExplicitConstructor
  Stream(FileHandle handle) : file(handle) {}  // NOLINT(google-explicit-constructor)
  explicit Stream(MemoryFile& block) : memory(&block) {}
};

// As ReadBytes, WriteBytes, CurrentPosition and SeekTo on files.
long StreamRead(Stream stream, void* buffer, std::size_t count);
long StreamWrite(Stream stream, const void* buffer, std::size_t count);
long long StreamPosition(Stream stream);
int StreamSeek(Stream stream, long long position);

}  // namespace mapkit

// Stream: where the writers put their bytes and the readers take them from. The codec and
// the exchange formats see only this interface; what lies behind it is the caller's choice:
// a block of the caller's memory (here) or an open file (common/file_stream.h, which only
// callers that open files include).
#pragma once

#include <cstddef>
#include <cstdint>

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

// The four calls behind a stream, each on the stream's place. They answer as StreamRead,
// StreamWrite, StreamPosition and StreamSeek below.
struct StreamCalls {
  long (*read)(void* place, void* buffer, std::size_t count);
  long (*write)(void* place, const void* buffer, std::size_t count);
  long long (*position)(void* place);
  int (*seek)(void* place, long long position);
};

// A stream refers to its place (a MemoryFile, a file handle) and does not own it. A stream
// made with no place is closed: every call on it fails with EBADF.
struct Stream {
  const StreamCalls* calls;
  void* place = nullptr;

  Stream();
  Stream(const StreamCalls& with, void* at) : calls(&with), place(at) {}
  explicit Stream(MemoryFile& block);
};

// Reads up to count bytes, as many as there are before the end; -1 when the read failed
// before anything arrived.
inline long StreamRead(Stream stream, void* buffer, std::size_t count) {
  return stream.calls->read(stream.place, buffer, count);
}

// Writes count bytes: the number written (less on a short write), or -1 with errno set
// when nothing could be written (ENOBUFS when memory ran out of room).
inline long StreamWrite(Stream stream, const void* buffer, std::size_t count) {
  return stream.calls->write(stream.place, buffer, count);
}

// The position of the next byte, or -1 with errno set.
inline long long StreamPosition(Stream stream) {
  return stream.calls->position(stream.place);
}

// Moves to position from the start: 0 or an errno code.
inline int StreamSeek(Stream stream, long long position) {
  return stream.calls->seek(stream.place, position);
}

}  // namespace mapkit

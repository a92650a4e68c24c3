/*
 * Gives files and blocks of memory one set of read, write, position and seek calls. When memory is
 * null, each function hands the call to the file layer. Otherwise it works on the MemoryFile
 * behind the pointer, so copies of a Stream share one position and one overflow flag.
 */
#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mapkit {

long StreamRead(Stream stream, void* buffer, std::size_t count) {
  MemoryFile* memory = stream.memory;
  if (memory == nullptr) return ReadBytes(stream.file, buffer, count);
  const std::size_t left = memory->position < memory->size ? memory->size - memory->position : 0;
  const std::size_t taken = std::min(count, left);
  if (taken != 0) std::memcpy(buffer, memory->source + memory->position, taken);
  memory->position += taken;
  return static_cast<long>(taken);
}

long StreamWrite(Stream stream, const void* buffer, std::size_t count) {
  MemoryFile* memory = stream.memory;
  if (memory == nullptr) return WriteBytes(stream.file, buffer, count);
  // Subtracting from capacity keeps a huge count from wrapping a sum. Once overflowed is set,
  // later writes fail too, even those that would fit.
  if (memory->overflowed || count > memory->capacity - memory->position) {
    memory->overflowed = true;
    errno = ENOBUFS;
    return -1;
  }
  if (count != 0) std::memcpy(memory->target + memory->position, buffer, count);
  memory->position += count;
  // Seeking back must not shorten the result: after 100 bytes, a seek to 0 and a 14-byte write,
  // position is 14 and end stays 100.
  memory->end = std::max(memory->end, memory->position);
  return static_cast<long>(count);
}

long long StreamPosition(Stream stream) {
  if (stream.memory == nullptr) return CurrentPosition(stream.file);
  return static_cast<long long>(stream.memory->position);
}

int StreamSeek(Stream stream, long long position) {
  MemoryFile* memory = stream.memory;
  if (memory == nullptr) return SeekTo(stream.file, position);
  const std::size_t limit = memory->target != nullptr ? memory->capacity : memory->size;
  if (position < 0 || static_cast<unsigned long long>(position) > limit) return EINVAL;
  memory->position = static_cast<std::size_t>(position);
  return 0;
}

}  // namespace mapkit

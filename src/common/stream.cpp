#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mapkit {

namespace {

long ClosedRead(void* /*place*/, void* /*buffer*/, std::size_t /*count*/) {
  errno = EBADF;
  return -1;
}

long ClosedWrite(void* /*place*/, const void* /*buffer*/, std::size_t /*count*/) {
  errno = EBADF;
  return -1;
}

long long ClosedPosition(void* /*place*/) {
  errno = EBADF;
  return -1;
}

int ClosedSeek(void* /*place*/, long long /*position*/) {
  return EBADF;
}

constexpr StreamCalls kClosedCalls{ClosedRead, ClosedWrite, ClosedPosition, ClosedSeek};

long MemoryRead(void* place, void* buffer, std::size_t count) {
  auto* memory = static_cast<MemoryFile*>(place);
  const std::size_t left = memory->position < memory->size ? memory->size - memory->position : 0;
  const std::size_t taken = std::min(count, left);
  if (taken != 0) std::memcpy(buffer, memory->source + memory->position, taken);
  memory->position += taken;
  return static_cast<long>(taken);
}

long MemoryWrite(void* place, const void* buffer, std::size_t count) {
  auto* memory = static_cast<MemoryFile*>(place);
  if (memory->overflowed || count > memory->capacity - memory->position) {
    memory->overflowed = true;
    errno = ENOBUFS;
    return -1;
  }
  if (count != 0) std::memcpy(memory->target + memory->position, buffer, count);
  memory->position += count;
  memory->end = std::max(memory->end, memory->position);
  return static_cast<long>(count);
}

long long MemoryPosition(void* place) {
  return static_cast<long long>(static_cast<MemoryFile*>(place)->position);
}

int MemorySeek(void* place, long long position) {
  auto* memory = static_cast<MemoryFile*>(place);
  const std::size_t limit = memory->target != nullptr ? memory->capacity : memory->size;
  if (position < 0 || static_cast<unsigned long long>(position) > limit) return EINVAL;
  memory->position = static_cast<std::size_t>(position);
  return 0;
}

constexpr StreamCalls kMemoryCalls{MemoryRead, MemoryWrite, MemoryPosition, MemorySeek};

}  // namespace

Stream::Stream() : calls(&kClosedCalls) {}

Stream::Stream(MemoryFile& block) : calls(&kMemoryCalls), place(&block) {}

}  // namespace mapkit

// OutputBlock: gathers the rows and lines of the exchange writers in one fixed block and
// hands the file whole blocks, so that a picture costs a handful of writes. The first write
// that fails or comes up short stops it: nothing is written after it, and failed stays set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/stream.h"

namespace mapkit {

inline constexpr std::size_t kOutputBlockSize = 16384;

struct OutputBlock {
  Stream handle;
  std::size_t fill = 0;
  bool failed = false;
  std::array<std::uint8_t, kOutputBlockSize> bytes;  // only the first fill bytes are set
};

// Writes what the block holds. False once a write has failed.
inline bool FlushOutputBlock(OutputBlock& block) {
  if (block.failed) return false;
  if (block.fill != 0) {
    const long put = StreamWrite(block.handle, block.bytes.data(), block.fill);
    block.failed = put != static_cast<long>(block.fill);
    block.fill = 0;
  }
  return !block.failed;
}

// Room for count (at most kOutputBlockSize) bytes after the filled part, written out first
// when the block lacks it; the caller fills them and adds count to fill. nullptr once a
// write has failed.
inline std::uint8_t* ReserveOutput(OutputBlock& block, std::size_t count) {
  if (block.fill + count > kOutputBlockSize && !FlushOutputBlock(block)) return nullptr;
  if (block.failed) return nullptr;
  return block.bytes.data() + block.fill;
}

// Appends count bytes, any number of them; zeros when bytes is nullptr.
inline bool PutOutput(OutputBlock& block, const std::uint8_t* bytes, std::size_t count) {
  while (count != 0) {
    if (block.fill == kOutputBlockSize) FlushOutputBlock(block);
    if (block.failed) return false;
    const std::size_t room = kOutputBlockSize - block.fill;
    const std::size_t part = count < room ? count : room;
    std::uint8_t* at = block.bytes.data() + block.fill;
    if (bytes != nullptr) {
      std::memcpy(at, bytes, part);
      bytes += part;
    } else {
      std::memset(at, 0, part);
    }
    block.fill += part;
    count -= part;
  }
  return !block.failed;
}

}  // namespace mapkit

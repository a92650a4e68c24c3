// PictureWriter: codes the picture in the image buffer into a new MAP file: the present E0
// and M0 records, then one X0 chunk. It never prints.
#pragma once

#include <array>
#include <cstdint>

#include "codec/map_format.h"
#include "common/image.h"
#include "common/stream.h"

namespace mapkit {

// The fast loop cuts the pixels into run-length bytes a piece at a time, after the last
// kStreamHistory bytes of the piece before: the strings its jumps compare with lie there.
inline constexpr std::uint32_t kStreamHistory = 2048;
inline constexpr std::uint32_t kStreamPiece = 6144;
static_assert(kStreamHistory >= kCodesPerBlock,
              "the current string, of at most kCodesPerBlock bytes, stays in the buffer");

// Where the strings made by the fast loop's jumping stretches stand in the stream, by code,
// and for each string of two bytes the newest such longer string that begins with it.
struct StringPlaces {
  std::array<std::uint32_t, 1u << kMaxCodeWidth> start;  // stream offset of the first byte
  std::array<std::uint16_t, 1u << kMaxCodeWidth> length;
  // By the code of a string of two bytes: the code of the newest longer string that begins
  // with it and stands in start and length, or kNoLongerString (cleared at every table
  // reset).
  std::array<std::uint16_t, 1u << kMaxCodeWidth> newest_longer;
};

// The memory the fast loop works in, 24 KiB beside the writer's own 50 KB of stack. The
// caller keeps it, so that a library call stays within a thread of 64 KiB.
struct FastLoopSpace {
  StringPlaces places;
  alignas(16) std::array<std::uint8_t, kStreamHistory + kStreamPiece> stream;
};

// Codes the picture into an output that is already open (and left open). Without a fast
// loop space (null) every byte takes the plain path, to the same file. 0, or the error code
// of the step that failed (ENOBUFS when memory ran out of room, EINVAL for a picture larger
// than the image buffer, before anything is written).
int WritePictureStream(Stream output, const ImageBuffer& image, const PictureState& picture,
                       FastLoopSpace* space);

}  // namespace mapkit

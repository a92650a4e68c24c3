// ImageOutput: writes a decoded picture as a binary image, a hex listing or a bitmap, in
// the output shape that the grid width gives. It never prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/stream.h"
#include "common/image.h"

namespace mapkit {

enum class OutputResult : std::uint8_t {
  kWritten,
  kWriteFailed,  // a write failed or came up short; no pixel rows were written after it
};

inline constexpr std::size_t kHexStripColumns = 40;
inline constexpr std::size_t kMaxHexLineSize = 3 * kHexStripColumns + 1;  // 121

OutputResult ImageOutput(Stream handle, const ImageBuffer& image, OutputKind kind,
                         const PictureState& picture, std::uint16_t grid_width);

// Formats one listing line of count (1..40) bytes into line; returns its length, 3 * count + 1.
std::size_t FormatHexLine(const std::uint8_t* bytes, std::size_t count, char* line);

}  // namespace mapkit

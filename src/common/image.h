// The picture that one run holds: the image buffer and the shared picture state.
#pragma once

#include <array>
#include <cstdint>

#include "records.h"

namespace mapkit {

// In the encode direction this names the kind of the input file.
enum class OutputKind : std::uint8_t { kBinaryImage = 0, kTextFile = 1, kWindowsBmp = 2 };

inline constexpr std::uint16_t kMaxPictureWidth = 320;
inline constexpr std::uint32_t kImageBufferSize = 64000;

// Palette indexes, rows top to bottom, row r at offset r * width, no gaps.
struct ImageBuffer {
  std::array<std::uint8_t, kImageBufferSize> bytes;
};

// Width, height and chunk records of the picture under conversion. The driver owns one
// instance per run; the readers fill it and the writers only read it.
struct PictureState {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  E0Record e0{};
  M0Record m0 = InitialM0Record();
};

// Row length and row count in which a decoded picture is written (see ComputeOutputShape).
struct OutputShape {
  std::uint16_t row_length = 0;
  std::uint16_t row_count = 0;
};

// L = grid width and N = floor(width * height / grid width) when a grid width is set,
// else the picture's own rows.
constexpr OutputShape ComputeOutputShape(std::uint16_t width, std::uint16_t height,
                                         std::uint16_t grid_width) {
  if (grid_width == 0) return {width, height};
  const std::uint32_t pixels = std::uint32_t{width} * height;
  return {grid_width, static_cast<std::uint16_t>(pixels / grid_width)};
}

// True when a picture of this size fits the image buffer and the row buffers.
constexpr bool PictureFits(std::uint32_t width, std::uint32_t height) {
  if (width > kMaxPictureWidth) return false;
  if (width == 0) return height == 0;
  return std::uint64_t{width} * height <= kImageBufferSize;
}

}  // namespace mapkit

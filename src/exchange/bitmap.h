// Windows bitmaps, 8 bits per pixel, uncompressed: the BitmapWriter for decoded pictures and
// the BitmapReader for pictures to encode. Neither prints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/stream.h"
#include "common/image.h"
#include "exchange/image_output.h"

namespace mapkit {

inline constexpr std::size_t kBitmapFileHeaderSize = 14;
inline constexpr std::size_t kBitmapInfoHeaderSize = 40;
inline constexpr std::size_t kBitmapColourTableSize = 1024;
inline constexpr std::uint32_t kBitmapPixelOffset = 1078;

// Writes the whole bitmap of row_count rows of row_length pixels (row r at offset
// r * row_length of the image), the colour table from m0. bfSize is patched at the end, also
// after a failed write.
OutputResult BitmapWriter(Stream handle, const ImageBuffer& image, std::uint16_t row_length,
                          std::uint16_t row_count, const M0Record& m0);

enum class BitmapStatus : std::uint8_t {
  kRead,
  kUnsupportedFormat,  // "Unsupported bitmap format\n"
  kUnsupportedSize,    // "Unsupported bitmap size %d x %d\n" with header_width, header_height
  kReadError,          // "Error reading from input file\n"
};

struct BitmapReadResult {
  BitmapStatus status = BitmapStatus::kReadError;
  std::int32_t header_width = 0;
  std::int32_t header_height = 0;
};

// Reads an 8-bit uncompressed bitmap whose rows start at bfOffBits into the image and sets
// picture.width and picture.height. Refusals of format or size leave them as they were; after
// a read error within the rows they are set and the rows read so far are in the image.
BitmapReadResult BitmapReader(Stream handle, ImageBuffer& image, PictureState& picture);

}  // namespace mapkit

/*
 * Turns a decoded picture into one of three output forms. ImageOutput first computes the row
 * length and row count from the picture's size and the grid width, and the writers then work from
 * that shape alone. The binary form goes out in a single write, the hex listing passes line by
 * line through an output block, and the bitmap is left to BitmapWriter. Each path reports its
 * outcome as an OutputResult.
 */
#include "image_output.h"

#include "exchange/bitmap.h"
#include "exchange/output_block.h"

namespace mapkit {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool WriteAll(Stream handle, const void* bytes, std::size_t count) {
  return StreamWrite(handle, bytes, count) == static_cast<long>(count);
}

// The rows of the output shape lie one after another in the image: one write takes them all.
OutputResult WriteBinaryImage(Stream handle, const ImageBuffer& image, OutputShape shape) {
  const std::size_t size = std::size_t{shape.row_count} * shape.row_length;
  return WriteAll(handle, image.bytes.data(), size) ? OutputResult::kWritten
                                                    : OutputResult::kWriteFailed;
}

// The lines and form feeds gather in an output block, which goes out whenever it fills.
OutputResult WriteHexListing(Stream handle, const ImageBuffer& image, OutputShape shape) {
  const std::uint32_t length = shape.row_length;
  OutputBlock block;
  block.handle = handle;
  // The listing runs strip by strip, not row by row: a row length of 100 gives strips at x = 0, 40
  // and 80, of 40, 40 and 20 bytes. Each strip shows every row before its form feed.
  for (std::uint32_t x = 0; x < length; x += kHexStripColumns) {
    const std::size_t strip = length - x >= kHexStripColumns ? kHexStripColumns : length - x;
    for (std::uint32_t r = 0; r < shape.row_count; ++r) {
      // Room for the longest line is reserved even for a narrow strip; fill then grows only by the
      // length really formatted.
      std::uint8_t* line = ReserveOutput(block, kMaxHexLineSize);
      if (line == nullptr) return OutputResult::kWriteFailed;
      block.fill += FormatHexLine(image.bytes.data() + std::size_t{r} * length + x, strip,
                                  reinterpret_cast<char*>(line));
    }
    std::uint8_t* form_feed = ReserveOutput(block, 1);
    if (form_feed == nullptr) return OutputResult::kWriteFailed;
    *form_feed = '\f';
    ++block.fill;
  }
  // The last partly filled block is still in memory here, so a write failure may first show at
  // this flush.
  return FlushOutputBlock(block) ? OutputResult::kWritten : OutputResult::kWriteFailed;
}

}  // namespace

std::size_t FormatHexLine(const std::uint8_t* bytes, std::size_t count, char* line) {
  if (count == 0) return 0;
  char* out = line;
  for (std::size_t i = 0; i < count; ++i) {
    // Examples: 0x00 becomes "..", 0x05 becomes ".5" and 0x50 stays "50".
    char high = kHexDigits[bytes[i] >> 4];
    char low = kHexDigits[bytes[i] & 0x0F];
    // A leading zero is shown as "."; a second zero only after a replaced first one.
    if (high == '0') {
      high = '.';
      if (low == '0') low = '.';
    }
    *out++ = high;
    *out++ = low;
    *out++ = ' ';
  }
  // The carriage return replaces the last byte's trailing space, which needs at least one byte,
  // hence the early return for zero. Two bytes give 6 characters plus the line feed, 7 in all.
  out[-1] = '\r';
  *out++ = '\n';
  return static_cast<std::size_t>(out - line);
}

OutputResult ImageOutput(Stream handle, const ImageBuffer& image, OutputKind kind,
                         const PictureState& picture, std::uint16_t grid_width) {
  const OutputShape shape = ComputeOutputShape(picture.width, picture.height, grid_width);
  switch (kind) {
    case OutputKind::kWindowsBmp:
      return BitmapWriter(handle, image, shape.row_length, shape.row_count, picture.m0);
    case OutputKind::kTextFile:
      return WriteHexListing(handle, image, shape);
    case OutputKind::kBinaryImage:
      break;
  }
  return WriteBinaryImage(handle, image, shape);
}

}  // namespace mapkit

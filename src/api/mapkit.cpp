// The C interface over the codec and the exchange formats. Every function checks its
// arguments and sizes, converts between mapkit_picture and the codec's own records, and
// turns the codec's results into statuses. Nothing here allocates: the codec's working
// storage lives on the stack for the length of one call, and the writer's fast loop works
// in the end of the caller's output buffer.
#define MAPKIT_BUILDING
#include "mapkit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "common/image.h"
#include "common/records.h"
#include "common/stream.h"
#include "exchange/bitmap.h"
#include "exchange/image_output.h"

namespace {

using mapkit::ImageBuffer;
using mapkit::PictureState;

static_assert(MAPKIT_MAX_WIDTH == mapkit::kMaxPictureWidth);
static_assert(MAPKIT_MAX_PIXELS == mapkit::kImageBufferSize);
static_assert(sizeof(mapkit_picture::e0) == mapkit::kE0ContentSize);
static_assert(sizeof(mapkit_picture::m0) == mapkit::kM0ContentSize);

// The codec works on an ImageBuffer, a struct of nothing but the 64,000 pixel bytes; the
// picture's pixel array is taken as one.
static_assert(sizeof(ImageBuffer) == sizeof(mapkit_picture::pixels));
static_assert(alignof(ImageBuffer) == 1 && std::is_standard_layout_v<ImageBuffer> &&
              std::is_trivially_copyable_v<ImageBuffer>);

ImageBuffer& PixelsOf(mapkit_picture& picture) {
  return *reinterpret_cast<ImageBuffer*>(picture.pixels);
}

const ImageBuffer& PixelsOf(const mapkit_picture& picture) {
  return *reinterpret_cast<const ImageBuffer*>(picture.pixels);
}

void CopyM0Content(const mapkit::M0Record& m0, std::uint8_t* content) {
  content[0] = m0.first_index;
  content[1] = m0.last_index;
  std::copy(m0.palette.begin(), m0.palette.end(), content + 2);
}

// The codec's records and size as the picture holds them.
PictureState StateOf(const mapkit_picture& picture) {
  PictureState state;
  state.width = picture.width;
  state.height = picture.height;
  state.e0.tag = mapkit::kTagE0;
  state.e0.length = picture.e0_length;
  std::copy(std::begin(picture.e0), std::end(picture.e0), state.e0.content.begin());
  state.m0.tag = mapkit::kTagM0;
  state.m0.length = picture.m0_length;
  state.m0.first_index = picture.m0[0];
  state.m0.last_index = picture.m0[1];
  std::copy(std::begin(picture.m0) + 2, std::end(picture.m0), state.m0.palette.begin());
  return state;
}

void StoreState(const PictureState& state, mapkit_picture& picture) {
  picture.width = state.width;
  picture.height = state.height;
  picture.e0_length = state.e0.length;
  std::copy(state.e0.content.begin(), state.e0.content.end(), picture.e0);
  picture.m0_length = state.m0.length;
  CopyM0Content(state.m0, picture.m0);
}

int ReadMemory(const void* data, std::size_t size, std::uint16_t mode, mapkit_picture* picture) {
  if (picture == nullptr || (data == nullptr && size != 0)) return MAPKIT_ERROR_BAD_ARGUMENT;
  // The reader's window and dictionary, about 53 KB, for this call alone.
  mapkit::PictureReader reader;
  PictureState state;
  const mapkit::ReadResult result =
      mapkit::ReadPictureMemory(static_cast<const std::uint8_t*>(data), size, PixelsOf(*picture),
                                mode, reader, state);
  StoreState(state, *picture);
  if (result == mapkit::ReadResult::kUnsupportedSize) return MAPKIT_ERROR_UNSUPPORTED_SIZE;
  return reader.input.cut_short ? MAPKIT_WARNING_TRUNCATED : MAPKIT_OK;
}

bool GridWidthValid(unsigned grid_width) {
  return grid_width <= mapkit::kMaxPictureWidth;
}

bool SizeValid(unsigned width, unsigned height) {
  return width <= 0xFFFF && height <= 0xFFFF && mapkit::PictureFits(width, height);
}

mapkit::OutputShape ShapeOf(unsigned width, unsigned height, unsigned grid_width) {
  return mapkit::ComputeOutputShape(static_cast<std::uint16_t>(width),
                                    static_cast<std::uint16_t>(height),
                                    static_cast<std::uint16_t>(grid_width));
}

using SizeFunction = std::size_t (*)(unsigned, unsigned, unsigned) noexcept;

// The writers of the exchange formats: arguments and the exact size checked first, then the
// format written into the caller's memory in one go.
int WriteExchange(const mapkit_picture* picture, unsigned grid_width, void* out,
                  std::size_t capacity, std::size_t* written, SizeFunction size_of,
                  mapkit::OutputKind kind) {
  if (picture == nullptr || out == nullptr || written == nullptr || !GridWidthValid(grid_width)) {
    return MAPKIT_ERROR_BAD_ARGUMENT;
  }
  *written = 0;
  if (!SizeValid(picture->width, picture->height)) return MAPKIT_ERROR_UNSUPPORTED_SIZE;
  const std::size_t size = size_of(picture->width, picture->height, grid_width);
  if (size > capacity) return MAPKIT_ERROR_BUFFER_TOO_SMALL;
  mapkit::MemoryFile memory;
  memory.target = static_cast<std::uint8_t*>(out);
  memory.capacity = size;
  const mapkit::OutputResult result =
      mapkit::ImageOutput(mapkit::Stream(memory), PixelsOf(*picture), kind, StateOf(*picture),
                          static_cast<std::uint16_t>(grid_width));
  // The size is exact, so the output cannot run out of room.
  if (result != mapkit::OutputResult::kWritten) return MAPKIT_ERROR_BUFFER_TOO_SMALL;
  *written = memory.end;
  return MAPKIT_OK;
}

constexpr std::size_t kBitmapRowAlignment = 4;

}  // namespace

extern "C" {

unsigned mapkit_version_number(void) noexcept {
  return MAPKIT_VERSION_NUMBER;
}

const char* mapkit_version_string(void) noexcept {
  return MAPKIT_VERSION_STRING;
}

const char* mapkit_status_string(int status) noexcept {
  switch (status) {
    case MAPKIT_OK:
      return "success";
    case MAPKIT_WARNING_TRUNCATED:
      return "the data ends before the picture does; the rest was read as zeros";
    case MAPKIT_ERROR_BAD_ARGUMENT:
      return "bad argument";
    case MAPKIT_ERROR_UNSUPPORTED_SIZE:
      return "unsupported picture size (rows of no pixels, or more than 320 pixels wide or "
             "64,000 pixels in all)";
    case MAPKIT_ERROR_BUFFER_TOO_SMALL:
      return "output buffer too small";
    case MAPKIT_ERROR_BITMAP_FORMAT:
      return "unsupported bitmap format (8 bits per pixel, uncompressed)";
    case MAPKIT_ERROR_BITMAP_SIZE:
      return "unsupported bitmap size (at most 320 pixels wide and 64,000 pixels in all)";
    case MAPKIT_ERROR_BITMAP_TRUNCATED:
      return "the bitmap ends before its rows do";
    default:
      return "unknown status";
  }
}

void mapkit_picture_init(mapkit_picture* picture) noexcept {
  if (picture == nullptr) return;
  StoreState(PictureState{}, *picture);
}

int mapkit_decode(const void* data, size_t size, mapkit_picture* picture) noexcept {
  return ReadMemory(data, size, mapkit::kDecodePixels, picture);
}

int mapkit_read_chunks(const void* data, size_t size, mapkit_picture* picture) noexcept {
  return ReadMemory(data, size, 0, picture);
}

namespace {

// Every pixel adds at most two bytes to the run-length stream: a 0x90 becomes 90 00, a run
// of n >= 4 other pixels becomes three bytes (v 90 n), a run of 0x90s of n >= 4 four
// (90 00 90 n), and any other pixel one byte. Every LZW code stands for at least one byte of
// that stream and takes at most 11 bits, so the code stream holds at most
// ceil(2 * pixels * 11 / 8) bytes (an empty picture is coded as the one byte FF: two bytes
// of codes at most, also within the bound below). Around it: the two whole records (262 +
// 774 bytes) and the pixel chunk's header (tag, length, width, height: 8 bytes, then the
// max_code_width byte).
std::size_t FileBound(unsigned width, unsigned height) {
  const std::size_t pixels = std::size_t{width} * height;
  const std::size_t codes = std::max<std::size_t>(2 * pixels, 1);
  return mapkit::kE0RecordSize + mapkit::kM0RecordSize + 9 + (codes * 11 + 7) / 8;
}

// The writer's fast loop works at the end of the output buffer, past the most the file can
// take (FileBound), when the buffer is that large; the file is the same without it.
constexpr std::size_t kFastLoopRoom =
    sizeof(mapkit::FastLoopSpace) + alignof(mapkit::FastLoopSpace) - 1;

mapkit::FastLoopSpace* FastLoopSpaceAtEnd(void* out, std::size_t capacity, std::size_t file_bound) {
  if (capacity < file_bound || capacity - file_bound < kFastLoopRoom) return nullptr;
  void* at = static_cast<std::uint8_t*>(out) + file_bound;
  std::size_t room = capacity - file_bound;
  return static_cast<mapkit::FastLoopSpace*>(
      std::align(alignof(mapkit::FastLoopSpace), sizeof(mapkit::FastLoopSpace), at, room));
}

}  // namespace

size_t mapkit_encode_bound(unsigned width, unsigned height) noexcept {
  if (!SizeValid(width, height)) return 0;
  return FileBound(width, height) + kFastLoopRoom;
}

int mapkit_encode(const mapkit_picture* picture, void* out, size_t capacity,
                  size_t* written) noexcept {
  if (picture == nullptr || out == nullptr || written == nullptr) return MAPKIT_ERROR_BAD_ARGUMENT;
  *written = 0;
  if (!SizeValid(picture->width, picture->height)) return MAPKIT_ERROR_UNSUPPORTED_SIZE;
  const std::size_t file_bound = FileBound(picture->width, picture->height);
  mapkit::FastLoopSpace* const space = FastLoopSpaceAtEnd(out, capacity, file_bound);
  mapkit::MemoryFile memory;
  memory.target = static_cast<std::uint8_t*>(out);
  // The file never reaches the fast loop's space.
  memory.capacity = space != nullptr ? file_bound : capacity;
  const int error = mapkit::WritePictureStream(mapkit::Stream(memory), PixelsOf(*picture),
                                               StateOf(*picture), space);
  if (memory.overflowed) return MAPKIT_ERROR_BUFFER_TOO_SMALL;
  if (error != 0) return MAPKIT_ERROR_UNSUPPORTED_SIZE;
  *written = memory.end;
  return MAPKIT_OK;
}

size_t mapkit_bitmap_size(unsigned width, unsigned height, unsigned grid_width) noexcept {
  if (!SizeValid(width, height) || !GridWidthValid(grid_width)) return 0;
  const mapkit::OutputShape shape = ShapeOf(width, height, grid_width);
  const std::size_t padded =
      (std::size_t{shape.row_length} + kBitmapRowAlignment - 1) / kBitmapRowAlignment *
      kBitmapRowAlignment;
  return mapkit::kBitmapPixelOffset + padded * shape.row_count;
}

int mapkit_write_bitmap(const mapkit_picture* picture, unsigned grid_width, void* out,
                        size_t capacity, size_t* written) noexcept {
  return WriteExchange(picture, grid_width, out, capacity, written, mapkit_bitmap_size,
                       mapkit::OutputKind::kWindowsBmp);
}

int mapkit_read_bitmap(const void* data, size_t size, unsigned grid_width,
                       mapkit_picture* picture) noexcept {
  if (picture == nullptr || (data == nullptr && size != 0) || !GridWidthValid(grid_width)) {
    return MAPKIT_ERROR_BAD_ARGUMENT;
  }
  mapkit::MemoryFile memory;
  memory.source = static_cast<const std::uint8_t*>(data);
  memory.size = size;
  PictureState state = StateOf(*picture);
  const mapkit::BitmapReadResult result =
      mapkit::BitmapReader(mapkit::Stream(memory), PixelsOf(*picture), state);
  switch (result.status) {
    case mapkit::BitmapStatus::kRead:
      break;
    case mapkit::BitmapStatus::kUnsupportedFormat:
      return MAPKIT_ERROR_BITMAP_FORMAT;
    case mapkit::BitmapStatus::kUnsupportedSize:
      return MAPKIT_ERROR_BITMAP_SIZE;
    case mapkit::BitmapStatus::kReadError:
      return MAPKIT_ERROR_BITMAP_TRUNCATED;
  }
  if (grid_width != 0) {
    const std::uint32_t pixels = std::uint32_t{state.width} * state.height;
    state.height = static_cast<std::uint16_t>(pixels / grid_width);
    state.width = static_cast<std::uint16_t>(grid_width);
  }
  picture->width = state.width;
  picture->height = state.height;
  return MAPKIT_OK;
}

size_t mapkit_binary_image_size(unsigned width, unsigned height, unsigned grid_width) noexcept {
  if (!SizeValid(width, height) || !GridWidthValid(grid_width)) return 0;
  const mapkit::OutputShape shape = ShapeOf(width, height, grid_width);
  return std::size_t{shape.row_length} * shape.row_count;
}

int mapkit_write_binary_image(const mapkit_picture* picture, unsigned grid_width, void* out,
                              size_t capacity, size_t* written) noexcept {
  return WriteExchange(picture, grid_width, out, capacity, written, mapkit_binary_image_size,
                       mapkit::OutputKind::kBinaryImage);
}

int mapkit_read_binary_image(const void* data, size_t size, unsigned grid_width,
                             mapkit_picture* picture) noexcept {
  if (picture == nullptr || (data == nullptr && size != 0) || !GridWidthValid(grid_width)) {
    return MAPKIT_ERROR_BAD_ARGUMENT;
  }
  const std::size_t count = std::min<std::size_t>(size, mapkit::kImageBufferSize);
  if (count != 0) std::memcpy(picture->pixels, data, count);
  const unsigned width = grid_width != 0 ? grid_width : mapkit::kMaxPictureWidth;
  picture->width = static_cast<std::uint16_t>(width);
  picture->height = static_cast<std::uint16_t>(count / width);
  return MAPKIT_OK;
}

size_t mapkit_listing_size(unsigned width, unsigned height, unsigned grid_width) noexcept {
  if (!SizeValid(width, height) || !GridWidthValid(grid_width)) return 0;
  const mapkit::OutputShape shape = ShapeOf(width, height, grid_width);
  // A strip's line holds three characters a byte ("\r\n" in place of the last blank's
  // single one); each strip ends with a form feed.
  std::size_t size = 0;
  for (std::size_t x = 0; x < shape.row_length; x += mapkit::kHexStripColumns) {
    const std::size_t strip = std::min(mapkit::kHexStripColumns, shape.row_length - x);
    size += (3 * strip + 1) * shape.row_count + 1;
  }
  return size;
}

int mapkit_write_listing(const mapkit_picture* picture, unsigned grid_width, void* out,
                         size_t capacity, size_t* written) noexcept {
  return WriteExchange(picture, grid_width, out, capacity, written, mapkit_listing_size,
                       mapkit::OutputKind::kTextFile);
}

}  // extern "C"

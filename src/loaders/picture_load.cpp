#include "loaders/picture_load.h"

#include <algorithm>
#include <cstring>

namespace loaders {

namespace {

bool StartsWith(const std::uint8_t* head, std::size_t size, const char* prefix, std::size_t n) {
  return size >= n && std::memcmp(head, prefix, n) == 0;
}

bool IsPixelChunkHeader(const std::uint8_t* head, std::size_t size) {
  return size >= kSignatureSize && head[0] == 'X' && (head[1] == '0' || head[1] == '1') &&
         head[5] <= 1 && head[8] == 11;
}

std::uint8_t SixBitValue(std::uint8_t value) {
  return static_cast<std::uint8_t>(std::min((value + 2) / 4, 63));
}

}  // namespace

bool LooksLikePicture(const std::uint8_t* head, std::size_t size) {
  return StartsWith(head, size, "E0\x02\x01", 4) || StartsWith(head, size, "M0\x02\x03", 4) ||
         IsPixelChunkHeader(head, size);
}

bool Append(FileBuffer& buffer, const void* data, std::size_t count) {
  if (count > kMaxFileSize - buffer.size) return false;
  if (count != 0) std::memcpy(buffer.bytes + buffer.size, data, count);
  buffer.size += count;
  return true;
}

static_assert(kMaxFileSize == 177045, "the refusal's text names the limit");

const char* TooLargeReason() {
  return "Not a MAP picture: longer than any MAP file (at most 177,045 bytes)";
}

DecodeResult Decode(const std::uint8_t* data, std::size_t size, mapkit_picture& picture) {
  if (size > kMaxFileSize) return {DecodeStatus::kRefused, TooLargeReason()};
  const int status = mapkit_decode(data, size, &picture);
  if (status == MAPKIT_ERROR_UNSUPPORTED_SIZE) {
    return {DecodeStatus::kRefused,
            "MAP picture of a size not supported (at most 320 pixels wide and 64,000 pixels)"};
  }
  if (status < 0) return {DecodeStatus::kRefused, mapkit_status_string(status)};
  if (picture.width == 0 && picture.height == 0) {
    return {DecodeStatus::kRefused, "Not a MAP picture: the file holds no pixel chunk"};
  }
  if (picture.width == 0 || picture.height == 0) {
    return {DecodeStatus::kRefused, "MAP picture without pixels (a width or height of 0)"};
  }
  return {status == MAPKIT_WARNING_TRUNCATED ? DecodeStatus::kCut : DecodeStatus::kComplete, ""};
}

void EffectivePalette(const mapkit_picture& picture, Rgb* colours) {
  for (unsigned i = 0; i < 256; ++i) colours[i] = Rgb{};
  const unsigned first = picture.m0[0];
  const unsigned last = picture.m0[1];
  for (unsigned i = first; i <= last; ++i) {
    const std::uint8_t* triple = picture.m0 + 2 + 3 * std::size_t{i};
    colours[i] = Rgb{static_cast<std::uint8_t>(triple[0] << 2U),
                     static_cast<std::uint8_t>(triple[1] << 2U),
                     static_cast<std::uint8_t>(triple[2] << 2U)};
  }
}

const char* PictureFromIndexed(const IndexedImage& image, mapkit_picture& picture) {
  if (image.width == 0 || image.height == 0) return "MAP pictures cannot be empty";
  if (image.width > MAPKIT_MAX_WIDTH || image.width * image.height > MAPKIT_MAX_PIXELS) {
    return "MAP pictures are at most 320 pixels wide and hold at most 64,000 pixels";
  }
  if (image.colour_count == 0 || image.colour_count > 256) {
    return "MAP pictures need a colour table of 1 to 256 colours";
  }
  mapkit_picture_init(&picture);
  picture.width = static_cast<std::uint16_t>(image.width);
  picture.height = static_cast<std::uint16_t>(image.height);
  for (unsigned row = 0; row < image.height; ++row) {
    std::memcpy(picture.pixels + std::size_t{row} * image.width,
                image.pixels + row * image.row_stride, image.width);
  }
  std::memset(picture.m0, 0, sizeof picture.m0);
  picture.m0_length = sizeof picture.m0;
  picture.m0[1] = static_cast<std::uint8_t>(image.colour_count - 1);
  for (unsigned i = 0; i < image.colour_count; ++i) {
    std::uint8_t* triple = picture.m0 + 2 + 3 * std::size_t{i};
    triple[0] = SixBitValue(image.colours[i].red);
    triple[1] = SixBitValue(image.colours[i].green);
    triple[2] = SixBitValue(image.colours[i].blue);
  }
  return nullptr;
}

}  // namespace loaders

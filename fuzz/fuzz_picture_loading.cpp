// What the desktop loaders do with any input: its bytes gathered in pieces of a size the
// first byte chooses (refused exactly when longer than a MAP file can be), decoded, shown
// in its colours, then written back from its indexes and colour table as the Qt plugin
// writes a picture; that file must decode to the same indexes and colours.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "loaders/picture_load.h"
#include "mapkit.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}


// Feeds the input in pieces; false when the buffer refused a piece.
bool Gather(loaders::FileBuffer& file, const std::uint8_t* data, std::size_t size,
            std::size_t piece) {
  file.size = 0;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t count = size - at < piece ? size - at : piece;
    if (!loaders::Append(file, data + at, count)) {
      Check(at + count > loaders::kMaxFileSize && file.size == at);
      return false;
    }
  }
  Check(file.size == size && std::memcmp(file.bytes, data, size) == 0);
  return true;
}

bool SameColours(const loaders::Rgb* a, const loaders::Rgb* b) {
  for (unsigned i = 0; i < 256; ++i) {
    if (a[i].red != b[i].red || a[i].green != b[i].green || a[i].blue != b[i].blue) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto file = std::make_unique<loaders::FileBuffer>();
  static auto first = std::make_unique<mapkit_picture>();
  static auto second = std::make_unique<mapkit_picture>();
  static std::vector<std::uint8_t> encoded(
      mapkit_encode_bound(MAPKIT_MAX_WIDTH, MAPKIT_MAX_PIXELS / MAPKIT_MAX_WIDTH));
  if (size == 0) return 0;
  const std::size_t piece = data[0] + 1;
  ++data;
  --size;
  (void)loaders::LooksLikePicture(data, size);
  if (!Gather(*file, data, size, piece)) {
    Check(size > loaders::kMaxFileSize);
    return 0;
  }
  const loaders::DecodeResult result = loaders::Decode(file->bytes, size, *first);
  if (result.status == loaders::DecodeStatus::kRefused) {
    Check(result.reason != nullptr && result.reason[0] != '\0');
    return 0;
  }
  const mapkit_picture& picture = *first;
  Check(picture.width >= 1 && picture.width <= MAPKIT_MAX_WIDTH && picture.height >= 1 &&
        std::size_t{picture.width} * picture.height <= MAPKIT_MAX_PIXELS);
  loaders::Rgb colours[256];
  loaders::EffectivePalette(picture, colours);

  loaders::IndexedImage image;
  image.width = picture.width;
  image.height = picture.height;
  image.pixels = picture.pixels;
  image.row_stride = picture.width;
  image.colours = colours;
  image.colour_count = 256;
  Check(loaders::PictureFromIndexed(image, *second) == nullptr);
  std::size_t written = 0;
  Check(mapkit_encode(second.get(), encoded.data(), encoded.size(), &written) == MAPKIT_OK);
  Check(loaders::LooksLikePicture(encoded.data(), written));
  Check(loaders::Decode(encoded.data(), written, *second).status ==
        loaders::DecodeStatus::kComplete);
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  Check(second->width == picture.width && second->height == picture.height);
  Check(std::memcmp(second->pixels, picture.pixels, pixels) == 0);
  loaders::Rgb again[256];
  loaders::EffectivePalette(*second, again);
  Check(SameColours(colours, again));
  return 0;
}

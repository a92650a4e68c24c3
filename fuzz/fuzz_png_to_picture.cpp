// PNG files to pictures, as pngtomap converts them: libspng's decode, the size checks, the
// records chunk, the colour mapping, then the encode. Whatever the input, a picture that
// comes out fits a MAP file, its mapped pixels are palette entries, and it encodes and
// decodes back to itself.
//
// Input layout: a flags byte, then the PNG file. Flags bit 0: a palette file is given;
// bit 1: --remap; bits 2 and 3 choose the palette: entries 0 to 255, 16 to 31, none (first
// index above last), or no M0 chunk (the built-in palette). CRCs and Adler-32 sums are not
// checked, so that mutated files get past them into the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mapkit.h"
#include "pngtools/png_conversion.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The palette file's records for the choice of the flags.
void MakePalette(unsigned choice, mapkit_picture& palette) {
  mapkit_picture_init(&palette);
  palette.e0_length = 258;
  for (std::size_t i = 0; i < sizeof palette.e0; ++i) palette.e0[i] = static_cast<std::uint8_t>(i);
  if (choice == 3) return;
  palette.m0_length = 770;
  for (std::size_t i = 2; i < sizeof palette.m0; ++i) {
    palette.m0[i] = static_cast<std::uint8_t>(i * 7 % 64);
  }
  const std::uint8_t ranges[3][2] = {{0, 255}, {16, 31}, {9, 8}};
  palette.m0[0] = ranges[choice][0];
  palette.m0[1] = ranges[choice][1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto* work = new pngtools::PngWork;
  static auto* picture = new mapkit_picture;
  static auto* decoded = new mapkit_picture;
  static auto* palette = new mapkit_picture;
  const unsigned flags = data[0];
  const bool has_palette = (flags & 1U) != 0;
  pngtools::PngToPictureSettings settings;
  settings.ignore_checksums = true;
  settings.remap = has_palette && (flags & 2U) != 0;
  if (has_palette) {
    MakePalette(flags >> 2U & 3U, *palette);
    settings.palette = palette;
  }
  const pngtools::PngResult result =
      pngtools::PngToPicture(data + 1, size - 1, settings, *work, *picture);
  Check(!pngtools::DescribeRefusal(result).empty());
  if (result.status != pngtools::PngStatus::kConverted) return 0;

  const std::size_t pixels = std::size_t{picture->width} * picture->height;
  Check(picture->width >= 1 && picture->width <= MAPKIT_MAX_WIDTH && pixels >= 1 &&
        pixels <= MAPKIT_MAX_PIXELS);
  const bool mapped = has_palette && (settings.remap || result.colour_type != 3);
  if (mapped) {
    for (std::size_t i = 0; i < pixels; ++i) {
      Check(picture->pixels[i] >= palette->m0[0] && picture->pixels[i] <= palette->m0[1]);
    }
  }
  std::vector<std::uint8_t> file(mapkit_encode_bound(picture->width, picture->height));
  std::size_t written = 0;
  Check(mapkit_encode(picture, file.data(), file.size(), &written) == MAPKIT_OK);
  Check(mapkit_decode(file.data(), written, decoded) == MAPKIT_OK);
  Check(decoded->width == picture->width && decoded->height == picture->height);
  Check(std::memcmp(decoded->pixels, picture->pixels, pixels) == 0);
  Check((decoded->e0_length != 0) == (picture->e0_length != 0));
  Check((decoded->m0_length != 0) == (picture->m0_length != 0));
  return 0;
}

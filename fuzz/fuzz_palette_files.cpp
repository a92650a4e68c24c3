// Palette files as mappal reads them: GIMP palettes, JASC-PAL, colour tables, VGA palettes
// and PNG files. Whatever the input, a palette that is read has 1 to 256 colours, the MAP
// palette made of it holds 6-bit values, and every format written from that palette reads
// back as the same 6-bit values under both scalings.
//
// Input layout: a byte choosing the format (its value modulo 6: GIMP, JASC-PAL, colour
// table, VGA, PNG, or told by the first bytes), then the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mapkit.h"
#include "mappal/palette_formats.h"
#include "pngtools/png_conversion.h"

namespace {

using mappal::Format;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr Format kFormats[] = {Format::kGimp, Format::kJasc, Format::kAct,
                               Format::kVga,  Format::kPng,  Format::kMap};

// The effective 6-bit values of an M0 content: entries first to last, the rest 0.
std::vector<std::uint8_t> SixBitValues(const std::uint8_t* m0) {
  std::vector<std::uint8_t> values(768, 0);
  for (unsigned i = m0[0]; i <= m0[1]; ++i) {
    for (unsigned c = 0; c < 3; ++c) values[3 * i + c] = m0[2 + 3 * i + c] & 0x3FU;
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto* picture = new mapkit_picture;
  static auto* back = new mapkit_picture;
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  mappal::Colours colours;
  if (!mappal::ReadPalette(kFormats[data[0] % 6], bytes, colours).empty()) return 0;
  Check(colours.count >= 1 && colours.count <= 256);
  mapkit_picture_init(picture);
  pngtools::ChooseRecords(colours.colour.data(), colours.count, nullptr,
                          pngtools::RecordsMatch::kWholeRange, *picture);
  Check(picture->m0[0] == 0 && picture->m0[1] == colours.count - 1);
  for (std::size_t i = 2; i < sizeof picture->m0; ++i) Check(picture->m0[i] <= 63);

  const std::vector<std::uint8_t> expected = SixBitValues(picture->m0);
  for (const pngtools::Scaling scaling :
       {pngtools::Scaling::kTimesFour, pngtools::Scaling::kFullRange}) {
    for (const Format format : {Format::kGimp, Format::kJasc, Format::kAct, Format::kVga}) {
      const std::vector<std::uint8_t> file =
          mappal::WritePalette(format, *picture, picture->m0, scaling, "fuzz");
      mappal::Colours read;
      Check(mappal::ReadPalette(format, file, read).empty() && read.count == 256);
      mapkit_picture_init(back);
      pngtools::ChooseRecords(read.colour.data(), read.count, nullptr,
                              pngtools::RecordsMatch::kWholeRange, *back);
      Check(SixBitValues(back->m0) == expected);
    }
  }
  return 0;
}

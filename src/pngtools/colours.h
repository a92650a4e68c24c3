// Palette colours as the PNG tools see them: an M0 record's entries as 8-bit colours, and
// the nearest of them to any colour.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pngtools {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

inline bool operator==(Rgb a, Rgb b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// M0 content: first index, last index, then 256 triples of 6-bit red, green, blue.
constexpr std::size_t kM0ContentSize = 770;
constexpr std::size_t kE0ContentSize = 258;

// How 6-bit palette values become 8-bit colours. kTimesFour is what bitmaps show: times 4
// within 8 bits, so 63 gives 252 and a value above 63 keeps its low 6 bits. kFullRange
// stretches 0..63 over 0..255: (v << 2) | (v >> 4), so 63 gives 255.
enum class Scaling { kTimesFour, kFullRange };

inline std::uint8_t EightBitValue(std::uint8_t six_bit, Scaling scaling = Scaling::kTimesFour) {
  const unsigned value = six_bit & 0x3FU;
  if (scaling == Scaling::kFullRange) return static_cast<std::uint8_t>(value << 2U | value >> 4U);
  return static_cast<std::uint8_t>(six_bit << 2U);
}

// The inverse: the nearest 6-bit value, min((v + 2) / 4, 63) times four, round(v * 63 / 255)
// full range. Every EightBitValue of 0..63 comes back exactly under its own scaling.
std::uint8_t SixBitValue(std::uint8_t eight_bit, Scaling scaling = Scaling::kTimesFour);

// The scaling that 8-bit values (red, green, blue, count triples) were made with: full range
// when, of the values other than the multiples of 4 below 64 (colours of both scalings),
// more are a full-range colour of a 6-bit value than are not; else times four. A palette
// of another program, whose values fall anywhere, is taken as times four, and one made in
// the full range stays so after a few entries were changed.
Scaling ScalingOf(const Rgb* colours, unsigned count);

// The colour table a picture gets from an M0 content: entries first to last index take the
// record's colours, every other entry is black.
std::array<Rgb, 256> ColourTable(const std::uint8_t* m0_content,
                                 Scaling scaling = Scaling::kTimesFour);

// The colours a picture may be mapped to: the M0 content's entries first to last index.
struct TargetPalette {
  std::array<Rgb, 256> colour{};
  std::array<std::uint8_t, 256> index{};
  unsigned count = 0;
};
TargetPalette TargetPaletteOf(const std::uint8_t* m0_content);

// Remembers recent answers of NearestIndex, so that a picture of few colours costs a
// palette search per colour, not per pixel.
struct NearestCache {
  std::array<std::uint32_t, 4096> key{};  // 0: empty slot; else the colour + 1
  std::array<std::uint8_t, 4096> index{};
};

// The index of the palette colour nearest to colour: the least sum of squared differences
// of red, green and blue, the lowest index on a tie. The palette must hold a colour.
std::uint8_t NearestIndex(const TargetPalette& palette, Rgb colour, NearestCache& cache);

// An M0 content made from 8-bit colours: each value becomes its SixBitValue, first index 0,
// last index count - 1, entries past it zero. count is 1 to 256.
void M0FromColours(const Rgb* colours, unsigned count, std::uint8_t* m0_content,
                   Scaling scaling = Scaling::kTimesFour);

}  // namespace pngtools

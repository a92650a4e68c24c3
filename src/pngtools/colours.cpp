#include "pngtools/colours.h"

#include <algorithm>
#include <cstring>

namespace pngtools {

namespace {

Rgb EntryOf(const std::uint8_t* m0_content, unsigned index, Scaling scaling) {
  const std::uint8_t* triple = m0_content + 2 + 3 * static_cast<std::size_t>(index);
  return Rgb{EightBitValue(triple[0], scaling), EightBitValue(triple[1], scaling),
             EightBitValue(triple[2], scaling)};
}

unsigned Distance(Rgb a, Rgb b) {
  const int red = a.red - b.red;
  const int green = a.green - b.green;
  const int blue = a.blue - b.blue;
  return static_cast<unsigned>(red * red + green * green + blue * blue);
}

// Whether a value is the full-range colour of a 6-bit value.
bool IsFullRangeColour(std::uint8_t value) {
  return EightBitValue(SixBitValue(value, Scaling::kFullRange), Scaling::kFullRange) == value;
}

}  // namespace

std::uint8_t SixBitValue(std::uint8_t eight_bit, Scaling scaling) {
  if (scaling == Scaling::kFullRange) {
    return static_cast<std::uint8_t>((eight_bit * 63 + 127) / 255);
  }
  return static_cast<std::uint8_t>(std::min((eight_bit + 2) / 4, 63));
}

Scaling ScalingOf(const Rgb* colours, unsigned count) {
  // The multiples of 4 below 64 are colours of both scalings and say nothing.
  unsigned full_range = 0;
  unsigned others = 0;
  for (unsigned i = 0; i < count; ++i) {
    for (const std::uint8_t value : {colours[i].red, colours[i].green, colours[i].blue}) {
      if (value < 64 && value % 4 == 0) continue;
      if (IsFullRangeColour(value)) {
        ++full_range;
      } else {
        ++others;
      }
    }
  }
  return full_range > others ? Scaling::kFullRange : Scaling::kTimesFour;
}

std::array<Rgb, 256> ColourTable(const std::uint8_t* m0_content, Scaling scaling) {
  std::array<Rgb, 256> table{};
  for (unsigned i = m0_content[0]; i <= m0_content[1]; ++i) {
    table[i] = EntryOf(m0_content, i, scaling);
  }
  return table;
}

TargetPalette TargetPaletteOf(const std::uint8_t* m0_content) {
  TargetPalette palette;
  for (unsigned i = m0_content[0]; i <= m0_content[1]; ++i) {
    palette.colour[palette.count] = EntryOf(m0_content, i, Scaling::kTimesFour);
    palette.index[palette.count] = static_cast<std::uint8_t>(i);
    ++palette.count;
  }
  return palette;
}

std::uint8_t NearestIndex(const TargetPalette& palette, Rgb colour, NearestCache& cache) {
  const std::uint32_t key =
      (std::uint32_t{colour.red} << 16U | std::uint32_t{colour.green} << 8U | colour.blue) + 1;
  // The product wraps at 32 bits and its top 12 bits pick one of 4096 slots. Colours that share a
  // slot replace each other; comparing the whole key turns that into a new search, not a wrong
  // index.
  const std::size_t slot = (key * 2654435761u) >> 20U & (cache.key.size() - 1);
  if (cache.key[slot] == key) return cache.index[slot];
  unsigned best = 0;
  unsigned best_distance = Distance(palette.colour[0], colour);
  // Entries are in index order, so the first of equally near entries is the lowest index.
  for (unsigned i = 1; i < palette.count && best_distance != 0; ++i) {
    const unsigned distance = Distance(palette.colour[i], colour);
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  cache.key[slot] = key;
  cache.index[slot] = palette.index[best];
  return palette.index[best];
}

void M0FromColours(const Rgb* colours, unsigned count, std::uint8_t* m0_content, Scaling scaling) {
  std::memset(m0_content, 0, kM0ContentSize);
  m0_content[0] = 0;
  m0_content[1] = static_cast<std::uint8_t>(count - 1);
  for (unsigned i = 0; i < count; ++i) {
    std::uint8_t* triple = m0_content + 2 + 3 * static_cast<std::size_t>(i);
    triple[0] = SixBitValue(colours[i].red, scaling);
    triple[1] = SixBitValue(colours[i].green, scaling);
    triple[2] = SixBitValue(colours[i].blue, scaling);
  }
}

}  // namespace pngtools

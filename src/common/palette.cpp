/*
 * Builds the 768-byte palette from fixed tables, linear ramps, one flat block and a hue wheel, all
 * written through Set. The ranges cover entries 0 to 255 once, with no gap or overlap, so their
 * order does not matter, but moving or resizing one leaves entries black or overwrites a
 * neighbour's. Channel values stay within 0 to 63.
 */
#include "palette.h"

namespace mapkit {

namespace {

using Palette = std::array<std::uint8_t, 768>;

// entry must be 0 to 255, since the offset is used unchecked.
void Set(Palette& p, int entry, int red, int green, int blue) {
  const std::size_t at = 3 * static_cast<std::size_t>(entry);
  p[at] = static_cast<std::uint8_t>(red);
  p[at + 1] = static_cast<std::uint8_t>(green);
  p[at + 2] = static_cast<std::uint8_t>(blue);
}

// count entries from dark to the full colour (red, green, blue).
void SetRamp(Palette& p, int first, int count, int red, int green, int blue) {
  for (int i = 0; i < count; ++i) {
    // Counting from 1 starts the ramp above zero and makes its last entry the full colour: 63 over
    // 16 entries runs 3, 7, 11 and so on up to 63.
    const int step = i + 1;
    Set(p, first + i, red * step / count, green * step / count, blue * step / count);
  }
}

// count entries around the colour wheel at full saturation, starting at red.
void SetHueWheel(Palette& p, int first, int count) {
  for (int i = 0; i < count; ++i) {
    // i < count keeps position below 384, so the default case is sector 5 alone. With count 63, i
    // = 62 gives 377: rise 57, fall 6, colour (63, 0, 6).
    const int position = i * 384 / count;  // 6 sectors of 64 steps
    const int rise = position % 64;
    const int fall = 63 - rise;
    switch (position / 64) {
      case 0:
        Set(p, first + i, 63, rise, 0);
        break;
      case 1:
        Set(p, first + i, fall, 63, 0);
        break;
      case 2:
        Set(p, first + i, 0, 63, rise);
        break;
      case 3:
        Set(p, first + i, 0, fall, 63);
        break;
      case 4:
        Set(p, first + i, rise, 0, 63);
        break;
      default:
        Set(p, first + i, 63, 0, fall);
        break;
    }
  }
}

}  // namespace

Palette BuiltInPalette() {
  Palette p{};
  static constexpr std::uint8_t kFirstSixteen[16][3] = {
      {0, 0, 0},    {12, 19, 44}, {11, 30, 0},  {0, 42, 42},  {32, 8, 5},   {0, 0, 0},
      {35, 22, 10}, {34, 34, 35}, {19, 19, 19}, {30, 35, 63}, {24, 56, 25}, {3, 56, 58},
      {61, 21, 21}, {63, 21, 63}, {63, 63, 37}, {58, 58, 58}};
  for (int i = 0; i < 16; ++i)
    Set(p, i, kFirstSixteen[i][0], kFirstSixteen[i][1], kFirstSixteen[i][2]);

  static constexpr std::uint8_t kGreyRamp[15] = {63, 59, 54, 50, 46, 42, 38, 33,
                                                 29, 25, 21, 17, 13, 8,  4};
  for (int i = 0; i < 15; ++i) Set(p, 16 + i, kGreyRamp[i], kGreyRamp[i], kGreyRamp[i]);
  Set(p, 31, 8, 8, 8);

  // Entries 32..113: ramps of red, green, blue, yellow, cyan and orange.
  SetRamp(p, 32, 16, 63, 0, 0);
  SetRamp(p, 48, 16, 0, 63, 0);
  SetRamp(p, 64, 16, 0, 0, 63);
  SetRamp(p, 80, 16, 63, 63, 0);
  SetRamp(p, 96, 9, 0, 63, 63);
  SetRamp(p, 105, 9, 63, 40, 0);

  for (int i = 114; i <= 143; ++i) Set(p, i, 63, 16, 63);

  // Entries 144..177: skin and earth tones, then a violet ramp.
  SetRamp(p, 144, 17, 63, 45, 32);
  SetRamp(p, 161, 17, 40, 20, 63);

  static constexpr std::uint8_t kSecondGreyRamp[14] = {55, 52, 49, 46, 43, 40, 37,
                                                       34, 31, 28, 25, 22, 20, 17};
  for (int i = 0; i < 14; ++i)
    Set(p, 178 + i, kSecondGreyRamp[i], kSecondGreyRamp[i], kSecondGreyRamp[i]);

  // 63 entries end at 254, which leaves 255 for the grey below.
  SetHueWheel(p, 192, 63);
  Set(p, 255, 55, 55, 55);
  return p;
}

}  // namespace mapkit

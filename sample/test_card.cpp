/*
 * Paints a fixed test picture straight into the caller's pixel buffer and fills in its size and
 * palette record. The size and records are set first, then the shapes are laid down in order, each
 * overwriting what lies beneath, so the background must come first and the text last. Boxes and
 * text all end in one clipped pixel write, and colours are palette indexes formed as a ramp's base
 * plus a step of 0 to 63.
 */
#include "test_card.h"

#include <cstring>

namespace sample {

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

// Palette: four ramps of 64 steps: grey 0..63, red 64..127, green 128..191, blue 192..255.
constexpr int kGrey = 0;
constexpr int kRed = 64;
constexpr int kGreen = 128;
constexpr int kBlue = 192;

void FillPalette(mapkit::M0Record& m0) {
  m0.tag = mapkit::kTagM0;
  m0.length = mapkit::kM0ContentSize;
  m0.first_index = 0;
  m0.last_index = 255;
  for (int i = 0; i < 64; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    const std::uint8_t ramps[4][3] = {{v, v, v}, {v, 0, 0}, {0, v, 0}, {0, 0, v}};
    for (int ramp = 0; ramp < 4; ++ramp) {
      // Entries take three bytes each: step 5 of ramp 2 is entry 133, at byte 399. The last entry,
      // 255, ends at byte 768.
      std::memcpy(&m0.palette[3 * static_cast<std::size_t>(64 * ramp + i)], ramps[ramp], 3);
    }
  }
}

struct Canvas {
  std::uint8_t* pixels;
  // Points outside the picture are dropped, so callers need not clip; the buffer must hold kWidth
  // * kHeight bytes.
  void Set(int x, int y, int value) const {
    if (x >= 0 && x < kWidth && y >= 0 && y < kHeight) {
      pixels[y * kWidth + x] = static_cast<std::uint8_t>(value);
    }
  }
  // x1 and y1 are excluded, so adjoining boxes share an edge without overlapping.
  void Box(int x0, int y0, int x1, int y1, int value) const {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) Set(x, y, value);
    }
  }
};

// 5 x 7 glyphs, one row of 5 bits a byte, the top row first.
struct Glyph {
  char c;
  std::uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'3', {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
};

// Each character advances five columns plus one blank, times scale. One without a glyph, such as
// the space, draws nothing but still advances.
void DrawText(const Canvas& canvas, const char* text, int x, int y, int scale, int value) {
  for (; *text != '\0'; ++text, x += 6 * scale) {
    for (const Glyph& glyph : kFont) {
      if (glyph.c != *text) continue;
      for (int row = 0; row < 7; ++row) {
        for (int column = 0; column < 5; ++column) {
          // Bit 4 is the leftmost column, so 0x10 lights column 0 alone.
          if ((glyph.rows[row] >> (4 - column) & 1) == 0) continue;
          canvas.Box(x + column * scale, y + row * scale, x + (column + 1) * scale,
                     y + (row + 1) * scale, value);
        }
      }
    }
  }
}

}  // namespace

void DrawTestCard(mapkit::ImageBuffer& image, mapkit::PictureState& picture) {
  picture.width = kWidth;
  picture.height = kHeight;
  FillPalette(picture.m0);
  picture.e0.length = 0;
  const Canvas canvas{image.bytes.data()};

  // Flat background and a frame.
  canvas.Box(0, 0, kWidth, kHeight, kGrey + 12);
  canvas.Box(0, 0, kWidth, 2, kGrey + 63);
  canvas.Box(0, kHeight - 2, kWidth, kHeight, kGrey + 63);
  canvas.Box(0, 0, 2, kHeight, kGrey + 63);
  canvas.Box(kWidth - 2, 0, kWidth, kHeight, kGrey + 63);

  // Colour bars: long runs that reach across row ends.
  const int bars[8] = {kGrey + 63, kRed + 63,   kGreen + 63, kBlue + 63,
                       kRed + 40,  kGreen + 40, kBlue + 40,  kGrey + 0};
  for (int i = 0; i < 8; ++i) canvas.Box(8 + 38 * i, 8, 8 + 38 * (i + 1), 40, bars[i]);

  // Smooth ramps, runs of five; the green ramp passes index 0x90.
  for (int x = 0; x < 320; ++x) {
    // x / 5 runs from 0 to 63 across the full width, so each band stays within its own ramp.
    canvas.Box(x, 46, x + 1, 58, kRed + x / 5);
    canvas.Box(x, 58, x + 1, 70, kGreen + x / 5);
    canvas.Box(x, 70, x + 1, 82, kBlue + x / 5);
  }

  // A disc of checkerboard beside a diagonal gradient: short patterns give long strings.
  for (int y = 88; y < 192; ++y) {
    for (int x = 8; x < 160; ++x) {
      const int dx = x - 84;
      const int dy = y - 140;
      if (dx * dx + dy * dy <= 50 * 50)
        canvas.Set(x, y, ((x / 4 + y / 4) % 2) != 0 ? kBlue + 50 : kGrey + 60);
    }
    // The sum peaks at 143 + 103 = 246, giving step 62, so the gradient cannot spill into the red
    // ramp.
    for (int x = 168; x < 312; ++x) canvas.Set(x, y, kGrey + ((x - 168) + (y - 88)) * 63 / 247);
  }

  DrawText(canvas, "MAP", 176, 96, 3, kRed + 63);
  DrawText(canvas, "TEST CARD", 176, 126, 2, kRed + 63);
  // kGreen + 16 is 144, or 0x90, the run-length escape byte, so these letters put runs of it into
  // the picture.
  DrawText(canvas, "320X200", 176, 160, 3, kGreen + 16);
}

}  // namespace sample

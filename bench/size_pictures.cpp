// Draws the folder of MAP pictures that the PNG size benchmark (bench/png_size.py) measures:
// COUNT files of mixed kinds and sizes, written as map /E writes them. The kinds take turns
// (drawing, noise, gradient, line art, flat, crop of the sample); the size, the records
// (E0 and M0, M0 alone, none: two thirds with a palette chunk) and the palette's kind
// (random colours, ramps, a part of the entries) come from the file's seed.
//   map_size_pictures FOLDER COUNT
// Each name tells the kind: drawing-0000.MAP, noise-0001.MAP, ...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "common/image.h"
#include "drawn_picture.h"
#include "mapkit.h"
#include "test_card.h"

namespace {

using Random = std::mt19937;

int Below(Random& random, int bound) {
  return static_cast<int>(random() % static_cast<unsigned>(bound));
}

struct Size {
  int width;
  int height;
};

// Whole screens, halves, sprites and icons, and thin strips, in equal parts.
Size PickSize(Random& random) {
  switch (Below(random, 4)) {
    case 0:
      return {320, 200};
    case 1:
      return {100 + Below(random, 221), 60 + Below(random, 101)};
    case 2:
      return {8 + Below(random, 89), 8 + Below(random, 57)};
    default:
      return Below(random, 2) == 0 ? Size{1 + Below(random, 16), 1 + Below(random, 16)}
                                   : Size{1 + Below(random, 320), 1 + Below(random, 4)};
  }
}

std::uint8_t& At(mapkit_picture& picture, int x, int y) {
  return picture.pixels[static_cast<std::size_t>(y) * picture.width + static_cast<std::size_t>(x)];
}

void DrawNoise(Random& random, mapkit_picture& picture) {
  const int colours[] = {2, 16, 256};
  const int count = colours[Below(random, 3)];
  const int base = Below(random, 257 - count);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      At(picture, x, y) = static_cast<std::uint8_t>(base + Below(random, count));
    }
  }
}

void DrawGradient(Random& random, mapkit_picture& picture) {
  const int span = 16 << Below(random, 5);  // 16 to 256 steps
  const int base = Below(random, 257 - span);
  const int sum = picture.width + picture.height;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      At(picture, x, y) = static_cast<std::uint8_t>(base + (x + y) * span / sum);
    }
  }
}

void DrawLine(mapkit_picture& picture, int x0, int y0, int x1, int y1, std::uint8_t colour) {
  const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
  for (int i = 0; i <= steps; ++i) {
    const int x = steps == 0 ? x0 : x0 + (x1 - x0) * i / steps;
    const int y = steps == 0 ? y0 : y0 + (y1 - y0) * i / steps;
    At(picture, x, y) = colour;
  }
}

// A few colours on a plain ground: lines and frames.
void DrawLineArt(Random& random, mapkit_picture& picture) {
  const auto ground = static_cast<std::uint8_t>(Below(random, 16));
  std::memset(picture.pixels, ground, std::size_t{picture.width} * picture.height);
  const int inks = 1 + Below(random, 3);
  for (int line = 0; line < 40; ++line) {
    const auto ink = static_cast<std::uint8_t>(16 + line % inks);
    const int x0 = Below(random, picture.width);
    const int y0 = Below(random, picture.height);
    const int x1 = Below(random, picture.width);
    const int y1 = Below(random, picture.height);
    if (line % 4 == 0) {
      DrawLine(picture, x0, y0, x1, y0, ink);
      DrawLine(picture, x1, y0, x1, y1, ink);
      DrawLine(picture, x1, y1, x0, y1, ink);
      DrawLine(picture, x0, y1, x0, y0, ink);
    } else {
      DrawLine(picture, x0, y0, x1, y1, ink);
    }
  }
}

void DrawFlat(Random& random, mapkit_picture& picture) {
  const auto value = static_cast<std::uint8_t>(Below(random, 256));
  std::memset(picture.pixels, value, std::size_t{picture.width} * picture.height);
}

// A piece of the bundled sample at a random place, with the sample's palette.
void CropSample(Random& random, mapkit_picture& picture) {
  auto image = std::make_unique<mapkit::ImageBuffer>();
  auto card = std::make_unique<mapkit::PictureState>();
  sample::DrawTestCard(*image, *card);
  const int x0 = Below(random, 321 - picture.width);
  const int y0 = Below(random, 201 - picture.height);
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(
        &At(picture, 0, y),
        &image->bytes[static_cast<std::size_t>(y0 + y) * 320 + static_cast<std::size_t>(x0)],
        picture.width);
  }
  picture.m0[0] = card->m0.first_index;
  picture.m0[1] = card->m0.last_index;
  std::memcpy(picture.m0 + 2, card->m0.palette.data(), card->m0.palette.size());
}

// An M0 content: random colours, ramps of 16 steps, or ramps over a part of the entries.
void MakePalette(Random& random, std::uint8_t* m0) {
  const int kind = Below(random, 3);
  m0[0] = 0;
  m0[1] = 255;
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) {
      const int ramp_step = (i % 16) * 4 * ((i / 16 + c) % 3 == 0 ? 1 : (i / 16) % 2);
      m0[2 + 3 * i + c] =
          static_cast<std::uint8_t>(kind == 0 ? Below(random, 64) : std::min(63, ramp_step));
    }
  }
  if (kind == 2) {
    m0[0] = static_cast<std::uint8_t>(Below(random, 64));
    m0[1] = static_cast<std::uint8_t>(m0[0] + Below(random, 256 - m0[0]));
  }
}

struct Kind {
  const char* name;
  void (*draw)(Random& random, mapkit_picture& picture);
};

constexpr Kind kKinds[] = {
    {"drawing", nullptr},     {"noise", DrawNoise}, {"gradient", DrawGradient},
    {"lineart", DrawLineArt}, {"flat", DrawFlat},   {"crop", CropSample},
};

void MakePicture(unsigned seed, const Kind& kind, mapkit_picture& picture) {
  Random random(seed);
  const Size size = PickSize(random);
  if (kind.draw == nullptr) {
    bench::DrawGamePicture(seed, size.width, size.height, picture);
  } else {
    mapkit_picture_init(&picture);
    picture.width = static_cast<std::uint16_t>(size.width);
    picture.height = static_cast<std::uint16_t>(size.height);
    if (kind.draw != CropSample) MakePalette(random, picture.m0);
    kind.draw(random, picture);
    picture.m0_length = 770;
    picture.e0_length = 258;
    for (auto& byte : picture.e0) byte = static_cast<std::uint8_t>(random());
  }
  const int records = Below(random, 3);  // E0 and M0, M0 alone, none
  if (records != 0) {
    picture.e0_length = 0;
    std::memset(picture.e0, 0, sizeof picture.e0);
  }
  if (records == 2) {
    // As a file without an M0 chunk decodes: the built-in palette.
    const auto initial = std::make_unique<mapkit_picture>();
    mapkit_picture_init(initial.get());
    picture.m0_length = 0;
    std::memcpy(picture.m0, initial->m0, sizeof picture.m0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: map_size_pictures FOLDER COUNT\n", stderr);
    return 1;
  }
  const std::string folder = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  auto picture = std::make_unique<mapkit_picture>();
  constexpr long kKindCount = sizeof kKinds / sizeof kKinds[0];
  for (long i = 0; i < count; ++i) {
    const Kind& kind = kKinds[i % kKindCount];
    MakePicture(static_cast<unsigned>(i) * 2654435761U, kind, *picture);
    char name[48];
    std::snprintf(name, sizeof name, "/%s-%04ld.MAP", kind.name, i);
    if (!bench::WriteMapFile(folder + name, *picture)) return 2;
  }
  return 0;
}

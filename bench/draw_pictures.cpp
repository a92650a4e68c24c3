// Draws a folder of 320 x 200 MAP pictures for the whole-process benchmarks, made the way
// game pictures are: flat and textured shapes over dithered bands of colour, each with its
// own M0 palette (and every other one an E0 record), written as map /E writes them.
//   map_draw_pictures FOLDER COUNT
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mapkit.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

void Draw(unsigned seed, mapkit_picture& picture) {
  std::mt19937 random(seed);
  mapkit_picture_init(&picture);
  picture.width = kWidth;
  picture.height = kHeight;
  auto at = [&picture](int x, int y) -> std::uint8_t& {
    return picture.pixels[static_cast<std::size_t>(y * kWidth + x)];
  };
  // Bands of a ramp of 16 colours from the top, dithered where two bands meet.
  const int ramp = static_cast<int>(random() % 14) * 16;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int band = y * 16 / kHeight;
      const bool dither = (y * 16 % kHeight) < 4 && (x + y) % 2 == 0;
      at(x, y) = static_cast<std::uint8_t>(ramp + (dither && band > 0 ? band - 1 : band));
    }
  }
  for (int shape = 0; shape < 24; ++shape) {
    const int x0 = static_cast<int>(random() % kWidth);
    const int y0 = static_cast<int>(random() % kHeight);
    const int w = 4 + static_cast<int>(random() % 80);
    const int h = 4 + static_cast<int>(random() % 60);
    const auto colour = static_cast<std::uint8_t>(random() % 256);
    const auto second = static_cast<std::uint8_t>(random() % 256);
    const unsigned kind = random() % 3;  // a box, an ellipse, a box of a two-colour texture
    for (int y = y0; y < y0 + h && y < kHeight; ++y) {
      for (int x = x0; x < x0 + w && x < kWidth; ++x) {
        const int dx = 2 * (x - x0) - w;
        const int dy = 2 * (y - y0) - h;
        if (kind == 1 && dx * dx * h * h + dy * dy * w * w > w * w * h * h) continue;
        at(x, y) = kind == 2 && (x * 3 + y * 5 + (x ^ y)) % 7 < 3 ? second : colour;
      }
    }
  }
  picture.m0_length = 770;
  for (std::size_t i = 2; i < sizeof picture.m0; ++i) {
    picture.m0[i] = static_cast<std::uint8_t>(random() % 64);
  }
  if (seed % 2 == 0) {
    picture.e0_length = 258;
    for (auto& byte : picture.e0) byte = static_cast<std::uint8_t>(random());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: map_draw_pictures FOLDER COUNT\n", stderr);
    return 1;
  }
  const std::string folder = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  auto picture = std::make_unique<mapkit_picture>();
  std::vector<unsigned char> file(mapkit_encode_bound(kWidth, kHeight));
  for (long i = 0; i < count; ++i) {
    Draw(static_cast<unsigned>(i), *picture);
    std::size_t written = 0;
    if (mapkit_encode(picture.get(), file.data(), file.size(), &written) != MAPKIT_OK) return 2;
    char name[32];
    std::snprintf(name, sizeof name, "/P%04ld.MAP", i);
    std::FILE* out = std::fopen((folder + name).c_str(), "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, written, out) != written ||
        std::fclose(out) != 0) {
      std::fprintf(stderr, "cannot write %s%s\n", folder.c_str(), name);
      return 2;
    }
  }
  return 0;
}

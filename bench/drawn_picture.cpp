#include "drawn_picture.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace bench {

namespace {

using Random = std::mt19937;

std::uint8_t& At(mapkit_picture& picture, int x, int y) {
  return picture.pixels[static_cast<std::size_t>(y) * picture.width + static_cast<std::size_t>(x)];
}

// Bands of a ramp of 16 colours from the top, dithered where two bands meet.
void DrawBands(Random& random, mapkit_picture& picture) {
  const int width = picture.width;
  const int height = picture.height;
  const int ramp = static_cast<int>(random() % 14) * 16;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int band = y * 16 / height;
      const bool dither = (y * 16 % height) < height / 50 && (x + y) % 2 == 0;
      At(picture, x, y) = static_cast<std::uint8_t>(ramp + (dither && band > 0 ? band - 1 : band));
    }
  }
}

// A box, an ellipse or a box of a two-colour texture, at random.
void DrawShape(Random& random, mapkit_picture& picture) {
  const int width = picture.width;
  const int height = picture.height;
  const int x0 = static_cast<int>(random() % static_cast<unsigned>(width));
  const int y0 = static_cast<int>(random() % static_cast<unsigned>(height));
  const int w = 4 + static_cast<int>(random() % 80) * width / 320;
  const int h = 4 + static_cast<int>(random() % 60) * height / 200;
  const auto colour = static_cast<std::uint8_t>(random() % 256);
  const auto second = static_cast<std::uint8_t>(random() % 256);
  const unsigned kind = random() % 3;
  for (int y = y0; y < y0 + h && y < height; ++y) {
    for (int x = x0; x < x0 + w && x < width; ++x) {
      const int dx = 2 * (x - x0) - w;
      const int dy = 2 * (y - y0) - h;
      if (kind == 1 && dx * dx * h * h + dy * dy * w * w > w * w * h * h) continue;
      At(picture, x, y) = kind == 2 && (x * 3 + y * 5 + (x ^ y)) % 7 < 3 ? second : colour;
    }
  }
}

}  // namespace

void DrawGamePicture(unsigned seed, int width, int height, mapkit_picture& picture) {
  Random random(seed);
  mapkit_picture_init(&picture);
  picture.width = static_cast<std::uint16_t>(width);
  picture.height = static_cast<std::uint16_t>(height);
  DrawBands(random, picture);
  for (int shape = 0; shape < 24; ++shape) DrawShape(random, picture);
  picture.m0_length = 770;
  for (std::size_t i = 2; i < sizeof picture.m0; ++i) {
    picture.m0[i] = static_cast<std::uint8_t>(random() % 64);
  }
  if (seed % 2 == 0) {
    picture.e0_length = 258;
    for (auto& byte : picture.e0) byte = static_cast<std::uint8_t>(random());
  }
}

bool WriteMapFile(const std::string& path, const mapkit_picture& picture) {
  std::vector<unsigned char> file(mapkit_encode_bound(picture.width, picture.height));
  std::size_t written = 0;
  if (mapkit_encode(&picture, file.data(), file.size(), &written) != MAPKIT_OK) {
    std::fprintf(stderr, "cannot encode %s\n", path.c_str());
    return false;
  }
  std::FILE* out = std::fopen(path.c_str(), "wb");
  const bool written_whole = out != nullptr && std::fwrite(file.data(), 1, written, out) == written;
  if (out == nullptr || std::fclose(out) != 0 || !written_whole) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace bench

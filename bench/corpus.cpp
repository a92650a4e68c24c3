#include "corpus.h"

#include <cstdint>
#include <random>

#include "test_card.h"

namespace bench {

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

template <typename PixelAt>
void Fill(mapkit::ImageBuffer& image, mapkit::PictureState& picture, PixelAt&& pixel_at) {
  picture.width = kWidth;
  picture.height = kHeight;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      image.bytes[static_cast<std::size_t>(y * kWidth + x)] =
          static_cast<std::uint8_t>(pixel_at(x, y));
    }
  }
}

// Uniform bytes: almost every code is a single byte or a pair, and the table starts again
// about every 1,800 codes.
void MakeRandom(mapkit::ImageBuffer& image, mapkit::PictureState& picture) {
  std::mt19937 random(1);
  Fill(image, picture, [&random](int, int) { return random() & 0xFF; });
}

// Sixteen values at random: short strings that repeat, fewer resets.
void MakeRandom16(mapkit::ImageBuffer& image, mapkit::PictureState& picture) {
  std::mt19937 random(2);
  Fill(image, picture, [&random](int, int) { return random() & 0x0F; });
}

void MakeTestCard(mapkit::ImageBuffer& image, mapkit::PictureState& picture) {
  sample::DrawTestCard(image, picture);
}

// A diagonal ramp through all 256 values: short runs, rows that repeat shifted by one.
void MakeGradient(mapkit::ImageBuffer& image, mapkit::PictureState& picture) {
  Fill(image, picture, [](int x, int y) { return (x + y) * 255 / (kWidth + kHeight - 2); });
}

void MakeFlat(mapkit::ImageBuffer& image, mapkit::PictureState& picture) {
  Fill(image, picture, [](int, int) { return 0x21; });
}

// Every pixel is the escape byte: the run-length layer doubles the stream (0x90 0x00 each)
// and the LZW strings grow to hundreds of bytes.
void MakeAllEscape(mapkit::ImageBuffer& image, mapkit::PictureState& picture) {
  Fill(image, picture, [](int, int) { return 0x90; });
}

// Four values over and over, never a run: the strings grow up to the longest a block has.
void MakePattern(mapkit::ImageBuffer& image, mapkit::PictureState& picture) {
  Fill(image, picture, [](int x, int y) { return (y * kWidth + x) % 4 * 17 + 1; });
}

constexpr CorpusPicture kCorpus[] = {
    {"random", "uniform random bytes (many table resets)", MakeRandom},
    {"random16", "random bytes of 16 values", MakeRandom16},
    {"testcard", "the bundled drawn sample", MakeTestCard},
    {"gradient", "smooth diagonal gradient", MakeGradient},
    {"flat", "one flat value", MakeFlat},
    {"all0x90", "every byte 0x90", MakeAllEscape},
    {"pattern", "short pattern repeated (long strings)", MakePattern},
};

}  // namespace

std::span<const CorpusPicture> Corpus() {
  return kCorpus;
}

}  // namespace bench

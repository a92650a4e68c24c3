// The picture writer against the word-sum reference writer (tests/reference) on whole
// 320 x 200 pictures: the writer to /dev/null, the reference into memory. Throughput counts
// pixels.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/picture_writer.h"
#include "exchange/picture_file.h"
#include "reference/word_sum_writer.h"

namespace {

// The values travel as plain integers through the benchmark argument and appear in the benchmark
// names, so reordering them changes what a given name measures.
enum PictureKind : int { kAll0x90, kShortPattern, kRandom, kFlat };

mapkit::ImageBuffer MakePicture(int kind) {
  mapkit::ImageBuffer image{};
  // A fixed seed gives both writers the same random picture in every run.
  std::mt19937 random(1);
  for (std::uint32_t i = 0; i < mapkit::kImageBufferSize; ++i) {
    std::uint8_t b = 0;
    switch (kind) {
      case kAll0x90:
        b = 0x90;
        break;
      case kShortPattern:
        // Cycles through 1, 18, 35 and 52, so neighbouring pixels always differ and no run forms.
        b = static_cast<std::uint8_t>(i % 4 * 17 + 1);
        break;
      case kRandom:
        b = static_cast<std::uint8_t>(random() & 0xFF);
        break;
      // Covers kFlat, and any number outside the enum as well.
      default:
        b = 0x21;
        break;
    }
    image.bytes[i] = b;
  }
  return image;
}

enum class Writer { kWordSum, kFast };

// The writer is chosen at compile time, so the loop holds no branch between the two and each
// writer becomes a benchmark of its own.
template <Writer kWriter>
void BM_WritePicture(benchmark::State& state) {
  // Drawn before the loop and therefore not timed.
  const mapkit::ImageBuffer image = MakePicture(static_cast<int>(state.range(0)));
  mapkit::PictureState picture;
  picture.width = 320;
  picture.height = 200;
  for (auto _ : state) {
    if constexpr (kWriter == Writer::kWordSum) {
      // A new vector is returned and destroyed in each pass, so the reference's figure includes
      // that memory work.
      const std::vector<std::uint8_t> file = mapkit::reference::WritePicture(image, picture);
      benchmark::DoNotOptimize(file.data());
    } else {
      const int result = mapkit::WritePictureFile("/dev/null", image, picture);
      benchmark::DoNotOptimize(result);
      if (result != 1) state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * mapkit::kImageBufferSize);
}

// Applied to both writers, so each runs on the same four pictures and the results pair up by
// argument.
void PictureKinds(benchmark::internal::Benchmark* bench) {
  bench->ArgName("picture");  // 0 every byte 0x90, 1 short pattern, 2 random, 3 flat
  for (int kind : {kAll0x90, kShortPattern, kRandom, kFlat}) bench->Arg(kind);
}

// Two writers on four pictures give eight results.
BENCHMARK(BM_WritePicture<Writer::kWordSum>)->Apply(PictureKinds);
BENCHMARK(BM_WritePicture<Writer::kFast>)->Apply(PictureKinds);

}  // namespace

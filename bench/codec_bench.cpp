// Throughput of the codec and the output writers on the corpus pictures, next to giflib's
// LZW on the same pictures and a plain copy of the image buffer. Every figure counts the
// picture's pixels (64,000 bytes) per pass. After the benchmarks a table puts our figure
// and giflib's side by side with their ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "common/file_stream.h"
#include "corpus.h"
#include "exchange/image_output.h"
#include "exchange/picture_file.h"
#include "platform/file.h"
#ifdef MAP_BENCH_HAVE_GIFLIB
#include "gif_peer.h"
#endif

namespace {

using mapkit::ImageBuffer;
using mapkit::PictureState;

constexpr const char* kNullDevice = "/dev/null";

// One corpus picture in the forms the benchmarks need, built once in main before timing starts.
// The benchmarks receive it as a const pointer, so all of them work from the same pixels and coded
// bytes.
struct Prepared {
  std::string name;
  std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
  PictureState picture;
  std::vector<std::uint8_t> map_file;  // the picture as WritePictureFile codes it
  // Stays empty in a build without giflib; the size table then prints 0 for it.
  std::vector<std::uint8_t> gif_file;
};

// Returns an empty vector both for a file that cannot be opened and for one with no bytes. Data is
// appended in blocks: 10,000 bytes would normally arrive as 4096, 4096 and 1808, and a read of 0
// ends the loop.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  std::uint8_t block[4096];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    bytes.insert(bytes.end(), block, block + got);
  }
  std::fclose(file);
  return bytes;
}

// The MAP file of a picture, written once through the real writer into a scratch file.
std::vector<std::uint8_t> CodeMapFile(const ImageBuffer& image, const PictureState& picture) {
  // mkstemp overwrites the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/map_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  // Only the unique name is wanted: the writer takes a path and opens the file itself.
  close(fd);
  std::vector<std::uint8_t> bytes;
  if (mapkit::WritePictureFile(path, image, picture) == 1) bytes = ReadWholeFile(path);
  // Runs after a failed write too, so no scratch file is left behind; the caller then gets an
  // empty vector.
  std::remove(path);
  return bytes;
}

// Call this after the timing loop, when the iteration count is final. Decoders and encoders alike
// are credited with 64,000 bytes a pass, whatever the coded size, which is what makes their rates
// comparable: 1,000 passes count as 64,000,000 bytes.
void CountPixels(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * mapkit::kImageBufferSize);
}

void DecodeMap(benchmark::State& state, const Prepared* p) {
  // Static, so the reader is built once and reused by later calls; the library may call this
  // function several times while it settles the iteration count.
  static mapkit::PictureReader reader;
  auto image = std::make_unique<ImageBuffer>();
  PictureState picture;
  for (auto _ : state) {
    mapkit::ReadPictureMemory(p->map_file.data(), p->map_file.size(), *image, mapkit::kDecodePixels,
                              reader, picture);
    // Together these two calls make the compiler treat the pixels as read by someone else, so it
    // cannot drop the stores of a pass whose result is overwritten by the next.
    benchmark::DoNotOptimize(image->bytes.data());
    benchmark::ClobberMemory();
  }
  // Checked once after the loop, so the comparison costs no measured time. Every pass decodes the
  // same bytes into the same buffer, so the last result stands for the others.
  if (picture.width != p->picture.width || picture.height != p->picture.height ||
      image->bytes != p->image->bytes) {
    state.SkipWithError("decoded picture differs");
  }
  CountPixels(state);
}

void EncodeMap(benchmark::State& state, const Prepared* p) {
  for (auto _ : state) {
    // The timed call takes a path, so a pass covers everything the writer does with the file as
    // well as the coding. The null device discards the bytes and keeps disk speed out of the
    // figure.
    const int result = mapkit::WritePictureFile(kNullDevice, *p->image, p->picture);
    benchmark::DoNotOptimize(result);
    if (result != 1) {
      state.SkipWithError("write failed");
      // SkipWithError does not leave the loop by itself, hence the break.
      break;
    }
  }
  CountPixels(state);
}

void WriteOutput(benchmark::State& state, const Prepared* p, mapkit::OutputKind kind) {
  mapkit::FileHandle handle;
  if (mapkit::CreateFileForWriting(kNullDevice, handle) != 0) {
    state.SkipWithError("cannot open the null device");
    return;
  }
  for (auto _ : state) {
    (void)mapkit::SeekTo(handle, 0);
    const mapkit::OutputResult result =
        mapkit::ImageOutput(mapkit::FileStream(handle), *p->image, kind, p->picture, 0);
    if (result != mapkit::OutputResult::kWritten) {
      state.SkipWithError("write failed");
      break;
    }
  }
  (void)mapkit::CloseFile(handle);
  CountPixels(state);
}

// The floor for anything that touches every pixel once.
void CopyImage(benchmark::State& state, const Prepared* p) {
  auto image = std::make_unique<ImageBuffer>();
  for (auto _ : state) {
    std::memcpy(image->bytes.data(), p->image->bytes.data(), mapkit::kImageBufferSize);
    benchmark::DoNotOptimize(image->bytes.data());
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}

#ifdef MAP_BENCH_HAVE_GIFLIB
void DecodeGif(benchmark::State& state, const Prepared* p) {
  auto image = std::make_unique<ImageBuffer>();
  bool ok = true;
  for (auto _ : state) {
    ok = bench::GifDecode(p->gif_file, *image) && ok;
    benchmark::DoNotOptimize(image->bytes.data());
    benchmark::ClobberMemory();
  }
  if (!ok || image->bytes != p->image->bytes) state.SkipWithError("giflib decode differs");
  CountPixels(state);
}

void EncodeGif(benchmark::State& state, const Prepared* p) {
  std::vector<std::uint8_t> out;
  // Room for 128,000 bytes is set aside before timing. GifEncode clears the vector but keeps its
  // capacity, so output within that size causes no reallocation in the loop.
  out.reserve(2 * mapkit::kImageBufferSize);
  for (auto _ : state) {
    if (!bench::GifEncode(*p->image, p->picture, out)) {
      state.SkipWithError("giflib encode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  CountPixels(state);
}
#endif

// Keeps the console output and remembers each benchmark's rate for the summary table; with
// repetitions the median stands for the benchmark.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class does the console printing; without this call the usual result lines would
    // vanish.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A failed run leaves no entry, so Rate gives 0 for it and the table omits it or prints a
      // dash.
      if (run.error_occurred) continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Single runs and the median share one run name and so one key. The library reports
      // aggregates after the repetitions, so the median overwrites the single rates; mean and
      // deviation are ignored.
      if (run.run_type == Run::RT_Iteration || median) {
        // Stored in units of 1,000,000 bytes per second: 64,000 bytes in 100 microseconds gives
        // 640.
        rates_[run.run_name.str()] = rate->second.value / 1e6;
      }
    }
  }

  // 0 means no rate was recorded, for instance because a filter on the command line left the
  // benchmark out.
  double Rate(const std::string& name) const {
    const auto found = rates_.find(name);
    return found == rates_.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> rates_;
};

void PrintRow(const TableReporter& reporter, const std::string& operation,
              const std::string& picture) {
  // These keys must match the names registered in main letter for letter, or the row silently
  // disappears.
  const double ours = reporter.Rate(operation + "/map/" + picture);
  const double peer = reporter.Rate(operation + "/giflib/" + picture);
  if (ours == 0.0) return;
  if (peer == 0.0) {
    std::printf("%-8s %-10s %10.1f %10s %8s\n", operation.c_str(), picture.c_str(), ours, "-", "-");
  } else {
    // Above 1 means map is faster: 300 against 150 prints 2.00x.
    std::printf("%-8s %-10s %10.1f %10.1f %7.2fx\n", operation.c_str(), picture.c_str(), ours, peer,
                ours / peer);
  }
}

void PrintTable(const TableReporter& reporter, const std::vector<std::unique_ptr<Prepared>>& all) {
  std::printf("\nMB/s of pixels (320 x 200); ratio = ours / giflib\n");
  std::printf("%-8s %-10s %10s %10s %8s\n", "", "picture", "map", "giflib", "ratio");
  // No giflib benchmark is registered for bmp and listing, so their rows show dashes in the last
  // two columns.
  for (const char* operation : {"decode", "encode", "bmp", "listing"}) {
    for (const auto& p : all) PrintRow(reporter, operation, p->name);
  }
  const double copy = reporter.Rate("copy/memcpy");
  if (copy != 0.0) std::printf("%-8s %-10s %10.1f\n", "copy", "memcpy", copy);
  std::printf("\nMAP file bytes / GIF file bytes\n");
  for (const auto& p : all) {
    std::printf("%-10s %8zu %8zu\n", p->name.c_str(), p->map_file.size(), p->gif_file.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Owning pointers keep each Prepared at a fixed address while the vector grows. The registered
  // benchmarks hold raw pointers into it, so it must live until RunSpecifiedBenchmarks returns.
  std::vector<std::unique_ptr<Prepared>> all;
  for (const bench::CorpusPicture& corpus : bench::Corpus()) {
    auto p = std::make_unique<Prepared>();
    p->name = std::string(corpus.name);
    corpus.make(*p->image, p->picture);
    p->map_file = CodeMapFile(*p->image, p->picture);
#ifdef MAP_BENCH_HAVE_GIFLIB
    bench::GifEncode(*p->image, p->picture, p->gif_file);
#endif
    all.push_back(std::move(p));
  }
  for (const auto& owned : all) {
    const Prepared* p = owned.get();
    benchmark::RegisterBenchmark(("decode/map/" + p->name).c_str(), DecodeMap, p);
#ifdef MAP_BENCH_HAVE_GIFLIB
    benchmark::RegisterBenchmark(("decode/giflib/" + p->name).c_str(), DecodeGif, p);
#endif
  }
  for (const auto& owned : all) {
    const Prepared* p = owned.get();
    benchmark::RegisterBenchmark(("encode/map/" + p->name).c_str(), EncodeMap, p);
#ifdef MAP_BENCH_HAVE_GIFLIB
    benchmark::RegisterBenchmark(("encode/giflib/" + p->name).c_str(), EncodeGif, p);
#endif
  }
  for (const auto& owned : all) {
    const Prepared* p = owned.get();
    benchmark::RegisterBenchmark(("bmp/map/" + p->name).c_str(), WriteOutput, p,
                                 mapkit::OutputKind::kWindowsBmp);
    benchmark::RegisterBenchmark(("listing/map/" + p->name).c_str(), WriteOutput, p,
                                 mapkit::OutputKind::kTextFile);
  }
  // The copy takes the same time whatever the pixel values, so the first picture is enough.
  benchmark::RegisterBenchmark("copy/memcpy", CopyImage, all.front().get());

  benchmark::Initialize(&argc, argv);
  // Flags the library knows have been removed from argv by Initialize; anything left over ends the
  // program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable(reporter, all);
  benchmark::Shutdown();
  return 0;
}

// One decode or one encode of one corpus picture, by map or by the giflib peer, for counting
// instructions: everything the run prepares happens outside CountedRun, and
// bench/instructions.sh has callgrind count inside it alone.
//
//   map_codec_once decode|encode map|giflib PICTURE
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "corpus.h"
#include "exchange/picture_file.h"
#ifdef MAP_BENCH_HAVE_GIFLIB
#include "gif_peer.h"
#endif

namespace {

using mapkit::ImageBuffer;
using mapkit::PictureState;

// Everything CountedRun reads or writes, allocated beforehand so that its setup stays out of the
// count. The two flags have no default; main sets both before anything reads them.
struct Run {
  bool decode;
  bool giflib;
  std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
  // Kept apart from image, so that the drawn original is still there to compare with after a
  // decode.
  std::unique_ptr<ImageBuffer> decoded = std::make_unique<ImageBuffer>();
  std::unique_ptr<mapkit::PictureReader> reader = std::make_unique<mapkit::PictureReader>();
  PictureState picture;
  PictureState read_picture;
  // The input of a decode, or the output of a giflib encode. A map encode leaves it alone, since
  // it writes to the null device.
  std::vector<std::uint8_t> coded;
};

// Goes through a scratch file because the writer takes a path. Any failure returns an empty
// vector, and the scratch file is removed whether or not the write succeeded.
std::vector<std::uint8_t> MapFile(const ImageBuffer& image, const PictureState& picture) {
  char path[] = "/tmp/map_codec_once_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::vector<std::uint8_t> bytes;
  if (mapkit::WritePictureFile(path, image, picture) == 1) {
    if (std::FILE* file = std::fopen(path, "rb")) {
      std::uint8_t block[4096];
      std::size_t got;
      while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        bytes.insert(bytes.end(), block, block + got);
      }
      std::fclose(file);
    }
  }
  std::remove(path);
  return bytes;
}

// noinline keeps this a function of its own with a symbol callgrind can find; merged into main,
// its instructions could not be told from the preparation.
[[gnu::noinline]] bool CountedRun(Run& run) {
#ifdef MAP_BENCH_HAVE_GIFLIB
  if (run.giflib) {
    return run.decode ? bench::GifDecode(run.coded, *run.decoded)
                      : bench::GifEncode(*run.image, run.picture, run.coded);
  }
#endif
  if (run.decode) {
    // Only kRead passes; any other result makes the program exit with 1.
    return mapkit::ReadPictureMemory(run.coded.data(), run.coded.size(), *run.decoded,
                                     mapkit::kDecodePixels, *run.reader,
                                     run.read_picture) == mapkit::ReadResult::kRead;
  }
  return mapkit::WritePictureFile("/dev/null", *run.image, run.picture) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: map_codec_once decode|encode map|giflib PICTURE\n");
    // 64 reports a wrong command line or an unknown picture, while 1 reports a failed run.
    return 64;
  }
  Run run;
  // Any first word other than "decode" selects encoding, and any second word other than "giflib"
  // selects map.
  run.decode = std::string_view(argv[1]) == "decode";
  run.giflib = std::string_view(argv[2]) == "giflib";
#ifndef MAP_BENCH_HAVE_GIFLIB
  if (run.giflib) {
    std::fprintf(stderr, "built without giflib\n");
    return 1;
  }
#endif
  bool found = false;
  for (const bench::CorpusPicture& corpus : bench::Corpus()) {
    if (corpus.name != argv[3]) continue;
    corpus.make(*run.image, run.picture);
    found = true;
  }
  if (!found) {
    std::fprintf(stderr, "no picture %s\n", argv[3]);
    return 64;
  }
  if (run.decode) {
#ifdef MAP_BENCH_HAVE_GIFLIB
    if (run.giflib) bench::GifEncode(*run.image, run.picture, run.coded);
#endif
    // Without giflib a giflib request has already ended the program, so this condition then holds
    // for every decode.
    if (!run.giflib) run.coded = MapFile(*run.image, run.picture);
  } else {
    // Reserves 128,000 bytes now, so that a giflib encode within that size does not count the
    // vector's growth.
    run.coded.reserve(2 * mapkit::kImageBufferSize);
  }
  if (!CountedRun(run)) return 1;
  // Compares just the picture's own pixels, 320 * 200 = 64,000 bytes. The braces widen the width
  // to size_t before the multiplication. An encode has no such check beyond its return value.
  if (run.decode && std::memcmp(run.decoded->bytes.data(), run.image->bytes.data(),
                                std::size_t{run.picture.width} * run.picture.height) != 0) {
    std::fprintf(stderr, "decoded picture differs\n");
    return 1;
  }
  return 0;
}

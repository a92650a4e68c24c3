// The picture reader on arbitrary bytes, as one run uses it: first the chunks alone (a
// palette file), then with the pixels decoded, on the same reader state.
//
// Besides the sanitizers, each input checks what callers rely on:
// - both modes read the same chunk records and the same header;
// - a decoded picture fits the buffers, and no byte of the image past it is touched;
// - chunks-only mode leaves the image alone;
// - a file of the same bytes reads exactly as the bytes in memory do;
// - the straightforward reference reader (tests/reference) gives the same result, records
//   and pixels.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "codec/picture_reader.h"
#include "exchange/picture_file.h"
#include "reference/reference_picture_reader.h"

namespace {

using mapkit::ImageBuffer;
using mapkit::PictureReader;
using mapkit::PictureState;
using mapkit::ReadResult;

constexpr std::uint8_t kUntouched = 0xEE;
constexpr std::size_t kLargestPictureReadTwice = 4096;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool SameRecords(const PictureState& a, const PictureState& b) {
  return a.e0.length == b.e0.length && a.m0.length == b.m0.length &&
         std::memcmp(&a.e0, &b.e0, sizeof a.e0) == 0 && std::memcmp(&a.m0, &b.m0, sizeof a.m0) == 0;
}

// memcmp against a block of the fill byte: a loop here would be instrumented like the code
// under test and cost more than the decoding.
bool AllUntouched(const std::uint8_t* bytes, std::size_t count) {
  static const auto* const untouched = [] {
    auto* block = new ImageBuffer;
    block->bytes.fill(kUntouched);
    return block;
  }();
  return std::memcmp(bytes, untouched->bytes.data(), count) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* image = new ImageBuffer;
  static auto* again = new ImageBuffer;
  static auto* expected = new ImageBuffer;
  auto reader = std::make_unique<PictureReader>();
  image->bytes.fill(kUntouched);

  PictureState palette;
  const ReadResult chunks = mapkit::ReadPictureMemory(data, size, *image, 0, *reader, palette);
  Check(chunks == ReadResult::kRead);
  Check(AllUntouched(image->bytes.data(), image->bytes.size()));

  PictureState picture;
  const ReadResult decoded =
      mapkit::ReadPictureMemory(data, size, *image, mapkit::kDecodePixels, *reader, picture);
  Check(decoded == ReadResult::kRead || decoded == ReadResult::kUnsupportedSize);
  Check(SameRecords(palette, picture));
  Check(mapkit::PictureFits(picture.width, picture.height));
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  if (decoded == ReadResult::kRead) {
    Check(picture.width == palette.width && picture.height == palette.height);
  } else {
    Check(pixels == 0 && !mapkit::PictureFits(palette.width, palette.height));
  }
  Check(AllUntouched(image->bytes.data() + pixels, image->bytes.size() - pixels));

  auto reference = std::make_unique<mapkit::reference::ReferenceReader>();
  PictureState reference_picture;
  const ReadResult reference_result = mapkit::reference::ReadPictureMemory(
      data, size, *expected, mapkit::kDecodePixels, *reference, reference_picture);
  Check(reference_result == decoded && SameRecords(picture, reference_picture) &&
        reference_picture.width == picture.width && reference_picture.height == picture.height);
  Check(std::memcmp(image->bytes.data(), expected->bytes.data(), pixels) == 0);

  // The same bytes read from a file give the same records and picture: the file refill and
  // the memory refill must agree, also past the end of the input. Large pictures are
  // compared by their chunks only, to keep the run fast.
  static const int fd = memfd_create("fuzz-picture", 0);
  Check(fd >= 0 && ftruncate(fd, 0) == 0);
  Check(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto file_reader = std::make_unique<PictureReader>();
  PictureState from_file;
  const std::uint16_t mode = pixels <= kLargestPictureReadTwice ? mapkit::kDecodePixels : 0;
  const ReadResult from_file_result =
      mapkit::ReadPictureFile(path.c_str(), *again, mode, *file_reader, from_file);
  Check(from_file_result == (mode == 0 ? chunks : decoded));
  Check(SameRecords(picture, from_file) && from_file.width == picture.width &&
        from_file.height == picture.height);
  if (mode != 0) Check(std::memcmp(image->bytes.data(), again->bytes.data(), pixels) == 0);
  return 0;
}

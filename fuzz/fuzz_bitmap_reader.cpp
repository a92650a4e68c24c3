// The bitmap reader on arbitrary bytes, given as a file (a memfd, so nothing touches the
// disk).
//
// Besides the sanitizers, each input checks what the encoder relies on:
// - an accepted bitmap fits the image buffer and the row buffer;
// - a refusal of format or size leaves the picture size as it was;
// - no byte of the image past the picture is touched;
// - an accepted picture written by the bitmap writer reads back the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/file_stream.h"
#include "exchange/bitmap.h"
#include "platform/file.h"

namespace {

using mapkit::BitmapStatus;
using mapkit::FileHandle;
using mapkit::ImageBuffer;
using mapkit::PictureState;

constexpr std::uint8_t kUntouched = 0xEE;
constexpr std::uint16_t kSentinelSize = 0x5A5A;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A stream over the memfd held by handle, read or written from its start.
mapkit::Stream Rewound(FileHandle& handle) {
  Check(lseek(handle.fd, 0, SEEK_SET) == 0);
  return mapkit::FileStream(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FileHandle input{memfd_create("fuzz-bitmap-in", 0)};
  static FileHandle output{memfd_create("fuzz-bitmap-out", 0)};
  const int input_fd = input.fd;
  const int output_fd = output.fd;
  static auto* image = new ImageBuffer;
  static auto* again = new ImageBuffer;
  Check(input_fd >= 0 && output_fd >= 0);
  Check(ftruncate(input_fd, 0) == 0);
  Check(size == 0 || pwrite(input_fd, data, size, 0) == static_cast<ssize_t>(size));

  image->bytes.fill(kUntouched);
  PictureState picture;
  picture.width = kSentinelSize;
  picture.height = kSentinelSize;
  const mapkit::BitmapReadResult result = mapkit::BitmapReader(Rewound(input), *image, picture);
  if (result.status == BitmapStatus::kUnsupportedFormat ||
      result.status == BitmapStatus::kUnsupportedSize) {
    Check(picture.width == kSentinelSize && picture.height == kSentinelSize);
  }
  if (picture.width == kSentinelSize) {
    Check(picture.height == kSentinelSize);
    for (std::uint8_t byte : image->bytes) Check(byte == kUntouched);
    return 0;
  }
  Check(mapkit::PictureFits(picture.width, picture.height));
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  for (std::size_t i = pixels; i < image->bytes.size(); ++i) Check(image->bytes[i] == kUntouched);
  if (result.status != BitmapStatus::kRead) return 0;

  Check(ftruncate(output_fd, 0) == 0);
  Check(mapkit::BitmapWriter(Rewound(output), *image, picture.width, picture.height,
                             picture.m0) == mapkit::OutputResult::kWritten);
  PictureState reread;
  const mapkit::BitmapReadResult second = mapkit::BitmapReader(Rewound(output), *again, reread);
  Check(second.status == BitmapStatus::kRead);
  Check(reread.width == picture.width && reread.height == picture.height);
  Check(std::memcmp(image->bytes.data(), again->bytes.data(), pixels) == 0);
  return 0;
}

// Encoder round trip: arbitrary bytes taken as a picture, written by the picture writer to
// a file and read back by the picture reader, must come back identical: pixels, size and
// the records that went out.
//
// Input layout: width (16 bits, taken modulo 321), height (16 bits, taken modulo the most
// rows that fit), a flags byte (bit 0: an E0 record, bit 1: an M0 record), then the bytes
// that fill the picture, repeated as often as needed (a short input can give a large
// picture of long repeats, which drives the LZW layer to its longest strings). The records'
// contents come from the same bytes.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "exchange/picture_file.h"

namespace {

using mapkit::ImageBuffer;
using mapkit::PictureState;

constexpr std::size_t kHeaderSize = 5;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::uint16_t Word(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

// The output file: a memfd of this process, reached by its path so that the writer creates
// (empties) and the reader opens it as any file. Nothing is left behind when the run ends.
const std::string& OutputPath() {
  static const std::string path = [] {
    const int fd = memfd_create("map-round-trip", 0);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

template <typename Bytes>
void FillFrom(Bytes& out, const std::uint8_t* body, std::size_t body_size) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = body_size == 0 ? 0 : body[i % body_size];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return 0;
  static auto* image = new ImageBuffer;
  static auto* decoded = new ImageBuffer;
  const std::uint8_t* body = data + kHeaderSize;
  const std::size_t body_size = size - kHeaderSize;

  PictureState picture;
  picture.width = static_cast<std::uint16_t>(Word(data) % (mapkit::kMaxPictureWidth + 1));
  picture.height = picture.width == 0
                       ? 0
                       : static_cast<std::uint16_t>(Word(data + 2) %
                                                    (mapkit::kImageBufferSize / picture.width + 1));
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  FillFrom(image->bytes, body, body_size);
  if ((data[4] & 1) != 0) {
    picture.e0.tag = mapkit::kTagE0;
    picture.e0.length = mapkit::kE0ContentSize;
    FillFrom(picture.e0.content, body, body_size);
  }
  if ((data[4] & 2) != 0) {
    picture.m0.length = mapkit::kM0ContentSize;
    picture.m0.first_index = body_size > 0 ? body[0] : 0;
    picture.m0.last_index = body_size > 1 ? body[1] : 255;
    FillFrom(picture.m0.palette, body, body_size);
  }

  const std::string& path = OutputPath();
  Check(mapkit::WritePictureFile(path.c_str(), *image, picture) == 1);

  auto reader = std::make_unique<mapkit::PictureReader>();
  PictureState read;
  // Every byte starts out different from the one expected, so a pixel left unwritten shows.
  for (std::size_t i = 0; i < pixels; ++i) {
    decoded->bytes[i] = static_cast<std::uint8_t>(~image->bytes[i]);
  }
  Check(mapkit::ReadPictureFile(path.c_str(), *decoded, mapkit::kDecodePixels, *reader, read) ==
        mapkit::ReadResult::kRead);
  Check(read.width == picture.width && read.height == picture.height);
  Check(std::memcmp(image->bytes.data(), decoded->bytes.data(), pixels) == 0);
  Check(read.e0.length == picture.e0.length && read.m0.length == picture.m0.length);
  if (picture.e0.length != 0) {
    Check(read.e0.tag == mapkit::kTagE0 && read.e0.content == picture.e0.content);
  }
  if (picture.m0.length != 0) {
    Check(read.m0.tag == mapkit::kTagM0 && read.m0.first_index == picture.m0.first_index &&
          read.m0.last_index == picture.m0.last_index && read.m0.palette == picture.m0.palette);
  }
  return 0;
}

// The C interface on arbitrary bytes: decode them as a MAP file, encode what came out and
// decode that again; the second picture must equal the first, records included. The other
// readers and writers of the interface run on the same bytes and results.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mapkit.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool SamePicture(const mapkit_picture& a, const mapkit_picture& b) {
  const std::size_t pixels = std::size_t{a.width} * a.height;
  return a.width == b.width && a.height == b.height && a.e0_length == b.e0_length &&
         a.m0_length == b.m0_length && std::memcmp(a.pixels, b.pixels, pixels) == 0 &&
         (a.e0_length == 0 || std::memcmp(a.e0, b.e0, sizeof a.e0) == 0) &&
         (a.m0_length == 0 || std::memcmp(a.m0, b.m0, sizeof a.m0) == 0);
}

// Writes one exchange form of the picture into a buffer of exactly its size.
template <typename Sizer, typename Writer>
void WriteForm(const mapkit_picture& picture, unsigned grid, Sizer sizer, Writer writer) {
  // One byte more, so that an empty form still has a buffer to point at.
  const std::size_t size = sizer(picture.width, picture.height, grid);
  std::vector<std::uint8_t> out(size + 1);
  std::size_t written = 0;
  Check(writer(&picture, grid, out.data(), size, &written) == MAPKIT_OK);
  Check(written == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto first = std::make_unique<mapkit_picture>();
  static auto second = std::make_unique<mapkit_picture>();
  const int status = mapkit_decode(data, size, first.get());
  Check(status == MAPKIT_OK || status == MAPKIT_WARNING_TRUNCATED ||
        status == MAPKIT_ERROR_UNSUPPORTED_SIZE);
  if (status < 0) {
    Check(first->width == 0 && first->height == 0);
    return 0;
  }
  // A record read from a chunk of another length goes out whole, with the length of a whole
  // chunk: only whole records come back as they went.
  if (first->e0_length != 0) first->e0_length = 258;
  if (first->m0_length != 0) first->m0_length = 770;

  std::vector<std::uint8_t> encoded(mapkit_encode_bound(first->width, first->height));
  std::size_t written = 0;
  Check(mapkit_encode(first.get(), encoded.data(), encoded.size(), &written) == MAPKIT_OK);
  Check(written <= encoded.size());
  Check(mapkit_decode(encoded.data(), written, second.get()) == MAPKIT_OK);
  Check(SamePicture(*first, *second));
  // In a buffer of the file's own size, with no room for the fast loop: the same file.
  std::vector<std::uint8_t> exact(written);
  std::size_t exact_written = 0;
  Check(mapkit_encode(first.get(), exact.data(), exact.size(), &exact_written) == MAPKIT_OK);
  Check(exact_written == written && std::equal(exact.begin(), exact.end(), encoded.begin()));

  const unsigned grid = size == 0 ? 0 : data[0] % (MAPKIT_MAX_WIDTH + 1);
  WriteForm(*first, grid, mapkit_bitmap_size, mapkit_write_bitmap);
  WriteForm(*first, grid, mapkit_listing_size, mapkit_write_listing);
  WriteForm(*first, grid, mapkit_binary_image_size, mapkit_write_binary_image);
  const int bitmap = mapkit_read_bitmap(data, size, grid, second.get());
  Check(bitmap == MAPKIT_OK || bitmap == MAPKIT_ERROR_BITMAP_FORMAT ||
        bitmap == MAPKIT_ERROR_BITMAP_SIZE || bitmap == MAPKIT_ERROR_BITMAP_TRUNCATED);
  (void)mapkit_read_chunks(data, size, second.get());
  return 0;
}

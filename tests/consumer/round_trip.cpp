// A C++ program on the installed library: decodes a MAP file, writes the binary image, the
// listing and the bitmap map writes for it, and encodes the picture again.
// Usage: round_trip FILE.MAP OUT_PREFIX  (writes OUT_PREFIX.BIN, .LST, .BMP and .MAP)
#include <mapkit.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

bool Save(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

template <typename Sizer, typename Writer>
Bytes WriteForm(const mapkit_picture& picture, Sizer sizer, Writer writer) {
  Bytes out(sizer(picture.width, picture.height, 0));
  std::size_t written = 0;
  if (writer(&picture, 0, out.data(), out.size(), &written) != MAPKIT_OK) return {};
  out.resize(written);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  std::ifstream in(argv[1], std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto picture = std::make_unique<mapkit_picture>();
  const int status = mapkit_decode(file.data(), file.size(), picture.get());
  if (status < 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], mapkit_status_string(status));
    return 2;
  }
  const std::string prefix = argv[2];
  Bytes encoded(mapkit_encode_bound(picture->width, picture->height));
  std::size_t written = 0;
  if (mapkit_encode(picture.get(), encoded.data(), encoded.size(), &written) != MAPKIT_OK) return 2;
  encoded.resize(written);
  const bool saved =
      Save(prefix + ".BIN", WriteForm(*picture, mapkit_binary_image_size, mapkit_write_binary_image)) &&
      Save(prefix + ".LST", WriteForm(*picture, mapkit_listing_size, mapkit_write_listing)) &&
      Save(prefix + ".BMP", WriteForm(*picture, mapkit_bitmap_size, mapkit_write_bitmap)) &&
      Save(prefix + ".MAP", encoded);
  std::printf("%s %u %s\n", mapkit_version_string(), mapkit_version_number(),
              status == MAPKIT_WARNING_TRUNCATED ? "truncated" : "whole");
  return saved ? 0 : 2;
}

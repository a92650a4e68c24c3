#include "png/png_test_files.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace pngtest {

namespace {

struct ContextDeleter {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

Bytes Finished(spng_ctx* ctx) {
  std::size_t size = 0;
  int error = 0;
  auto* data = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
  EXPECT_EQ(error, 0) << spng_strerror(error);
  Bytes png(data, data + size);
  std::free(data);  // NOLINT(cppcoreguidelines-no-malloc): libspng's buffer
  return png;
}

}  // namespace

std::uint32_t BigEndian(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24U | b[at + 1] << 16U | b[at + 2] << 8U | b[at + 3];
}

std::uint32_t Crc(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1U) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

PngImage ReadPng(const Bytes& png) {
  PngImage image;
  const Context context(spng_ctx_new(0));
  spng_ctx* ctx = context.get();
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.colour_type = ihdr.color_type;
  const int format = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ? SPNG_FMT_PNG : SPNG_FMT_RGB8;
  std::size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx, format, &size), 0);
  image.pixels.resize(size);
  EXPECT_EQ(spng_decode_image(ctx, image.pixels.data(), size, format, 0), 0);
  spng_plte plte{};
  if (spng_get_plte(ctx, &plte) == 0) {
    for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
      image.palette.insert(image.palette.end(),
                           {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
    }
  }
  return image;
}

Bytes WithPlteEntry(Bytes png, unsigned index, std::array<std::uint8_t, 3> colour) {
  for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + BigEndian(png, at)) {
    if (std::memcmp(png.data() + at + 4, "PLTE", 4) != 0) continue;
    std::memcpy(png.data() + at + 8 + 3 * index, colour.data(), 3);
    const std::size_t length = BigEndian(png, at);
    const std::uint32_t crc = Crc(png.data() + at + 4, length + 4);
    for (unsigned i = 0; i < 4; ++i) {
      png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24U - 8U * i));
    }
  }
  return png;
}

Bytes WithoutChunk(const Bytes& png, const char* type) {
  Bytes out(png.begin(), png.begin() + 8);
  for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + BigEndian(png, at)) {
    if (std::memcmp(png.data() + at + 4, type, 4) == 0) continue;
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at),
               png.begin() + static_cast<std::ptrdiff_t>(at + 12 + BigEndian(png, at)));
  }
  return out;
}

Bytes WithPixel(const Bytes& png, unsigned x, unsigned y, std::uint8_t index) {
  PngImage image = ReadPng(png);
  image.pixels[std::size_t{y} * image.width + x] = index;
  const Context reader(spng_ctx_new(0));
  spng_set_png_buffer(reader.get(), png.data(), png.size());
  spng_set_option(reader.get(), SPNG_KEEP_UNKNOWN_CHUNKS, 1);
  spng_ihdr ihdr{};
  spng_get_ihdr(reader.get(), &ihdr);
  spng_plte plte{};
  spng_get_plte(reader.get(), &plte);
  std::uint32_t count = 0;
  spng_get_unknown_chunks(reader.get(), nullptr, &count);
  std::vector<spng_unknown_chunk> chunks(count);
  if (count != 0) spng_get_unknown_chunks(reader.get(), chunks.data(), &count);

  const Context writer(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_set_option(writer.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_ihdr(writer.get(), &ihdr);
  spng_set_plte(writer.get(), &plte);
  for (spng_unknown_chunk& chunk : chunks) chunk.location = SPNG_AFTER_PLTE;
  if (count != 0) spng_set_unknown_chunks(writer.get(), chunks.data(), count);
  EXPECT_EQ(spng_encode_image(writer.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE),
            0);
  return Finished(writer.get());
}

Bytes MakeRgbPng() {
  const Context writer(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_set_option(writer.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = 2;
  ihdr.height = 1;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(writer.get(), &ihdr);
  const Bytes rows = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(
      spng_encode_image(writer.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
      0);
  return Finished(writer.get());
}

std::unique_ptr<mapkit_picture> Decoded(const Bytes& map) {
  auto picture = std::make_unique<mapkit_picture>();
  EXPECT_GE(mapkit_decode(map.data(), map.size(), picture.get()), 0);
  return picture;
}

Bytes Encoded(const mapkit_picture& picture) {
  Bytes out(mapkit_encode_bound(picture.width, picture.height));
  std::size_t written = 0;
  EXPECT_EQ(mapkit_encode(&picture, out.data(), out.size(), &written), MAPKIT_OK);
  out.resize(written);
  return out;
}

}  // namespace pngtest

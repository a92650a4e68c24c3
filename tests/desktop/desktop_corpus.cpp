#include "desktop/desktop_corpus.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "mapkit.h"

namespace desktoptest {

namespace {

using testsupport::Chunk;
using testsupport::Concat;
using testsupport::PackCodes;
using testsupport::PixelChunk;

// A picture of varied indexes (runs, 0x90 bytes, steps), encoded as map /E encodes it.
Bytes Encoded(unsigned width, unsigned height, bool e0, bool m0, unsigned seed) {
  auto picture = std::make_unique<mapkit_picture>();
  mapkit_picture_init(picture.get());
  picture->width = static_cast<std::uint16_t>(width);
  picture->height = static_cast<std::uint16_t>(height);
  std::uint32_t state = seed;
  for (unsigned i = 0; i < width * height; ++i) {
    state = state * 1103515245u + 12345u;
    picture->pixels[i] = (state >> 20U) % 4 == 0 ? static_cast<std::uint8_t>(state >> 24U)
                                                 : static_cast<std::uint8_t>(i / 7 + seed);
  }
  if (e0) {
    picture->e0_length = 258;
    for (unsigned i = 0; i < 258; ++i) picture->e0[i] = static_cast<std::uint8_t>(i * 3);
  }
  if (m0) {
    picture->m0_length = 770;
    picture->m0[0] = 3;    // first index
    picture->m0[1] = 200;  // last index: entries past it are black in a bitmap
    for (unsigned i = 2; i < 770; ++i) picture->m0[i] = static_cast<std::uint8_t>((i * 7 + seed) % 64);
  }
  Bytes out(mapkit_encode_bound(width, height));
  std::size_t written = 0;
  EXPECT_EQ(mapkit_encode(picture.get(), out.data(), out.size(), &written), MAPKIT_OK);
  out.resize(written);
  return out;
}

}  // namespace

std::vector<CorpusFile> PictureCorpus() {
  const Bytes sample = testsupport::ReadFile(MAP_SOURCE_DIR "/sample/SAMPLE.MAP");
  // X1: the decoded bytes 21 43 65 of a 5 x 1 picture are the pixels 1 2 3 4 5.
  const Bytes x1 = PixelChunk(5, 2, PackCodes({0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}), 11, '1');
  return {
      {"sample", sample},
      {"no records", Encoded(64, 40, false, false, 1)},
      {"E0 and M0", Encoded(100, 30, true, true, 2)},
      {"E0 without M0", Encoded(17, 9, true, false, 3)},
      {"M0 without E0", Encoded(33, 5, false, true, 4)},
      {"X1", x1},
      {"X1 after E0 and M0", Concat({Chunk("E0", Bytes(258, 7)), Chunk("M0", Bytes(770, 9)), x1})},
      {"width 1", Encoded(1, 200, false, true, 5)},
      {"width 320", Encoded(320, 200, true, true, 6)},
      {"cut short", Bytes(sample.begin(), sample.begin() + static_cast<long>(sample.size() / 2))},
  };
}

std::vector<RefusedFile> RefusedCorpus() {
  Bytes too_long = Encoded(8, 8, false, false, 7);
  too_long.resize(177046, 0);
  return {
      {"empty", {}, "no pixel chunk"},
      {"palette file", Concat({Chunk("E0", Bytes(258, 1)), Chunk("M0", Bytes(770, 2))}),
       "no pixel chunk"},
      {"width 321", PixelChunk(321, 1, PackCodes({1, 2, 3})), "size not supported"},
      {"65,000 pixels", PixelChunk(320, 204, PackCodes({1, 2, 3})), "size not supported"},
      {"height 0", PixelChunk(10, 0, PackCodes({1, 2, 3})), "without pixels"},
      {"longer than a MAP file", too_long, "longer than any MAP file"},
  };
}

Bytes Decoded::Rgb() const {
  Bytes rgb;
  rgb.reserve(indexes.size() * 3);
  for (std::uint8_t index : indexes) {
    rgb.push_back(static_cast<std::uint8_t>(colours[index] >> 16U));
    rgb.push_back(static_cast<std::uint8_t>(colours[index] >> 8U));
    rgb.push_back(static_cast<std::uint8_t>(colours[index]));
  }
  return rgb;
}

Decoded DecodeWithMap(const Bytes& file) {
  const std::string dir = testsupport::MakeScratchDir();
  testsupport::WriteFile(dir + "/PIC.MAP", file);
  const testsupport::RunOptions tool = {.checked_by_valgrind = false};
  EXPECT_EQ(testsupport::RunMap({"PIC.MAP", "PIC.BIN"}, dir, "", tool).status, 0);
  EXPECT_EQ(testsupport::RunMap({"PIC.MAP", "PIC.BMP", "/B"}, dir, "", tool).status, 0);
  Decoded decoded;
  decoded.indexes = testsupport::ReadFile(dir + "/PIC.BIN");
  const Bytes bitmap = testsupport::ReadFile(dir + "/PIC.BMP");
  if (bitmap.size() < 1078) {
    ADD_FAILURE() << "map wrote no bitmap";
    return decoded;
  }
  decoded.width = bitmap[18] | bitmap[19] << 8U;
  decoded.height = bitmap[22] | bitmap[23] << 8U;
  for (unsigned i = 0; i < 256; ++i) {
    const std::uint8_t* entry = bitmap.data() + 54 + 4 * i;  // blue, green, red, 0
    decoded.colours.push_back(std::uint32_t{entry[2]} << 16U | std::uint32_t{entry[1]} << 8U |
                              entry[0]);
  }
  return decoded;
}

Bytes SourceMapFile() {
  const std::string text =
      R"({"version":3,"file":"x.js","sources":["x.ts"],"names":[],"mappings":"AAAA,SAAS"})";
  return Bytes(text.begin(), text.end());
}

Bytes NotesFile() {
  const std::string text = "Map of the second level\nthe key is behind the waterfall\n";
  return Bytes(text.begin(), text.end());
}

}  // namespace desktoptest

namespace desktoptest {

std::vector<std::string> SystemFileSample(std::size_t count) {
  namespace fs = std::filesystem;
  std::vector<std::string> all;
  for (const char* root : {"/usr/share", "/usr/lib"}) {
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file(error) && !it->is_symlink(error) && it->file_size(error) > 0) {
        all.push_back(it->path().string());
      }
    }
  }
  std::sort(all.begin(), all.end());
  if (all.size() <= count) return all;
  std::vector<std::string> sample;
  for (std::size_t i = 0; i < count; ++i) sample.push_back(all[i * all.size() / count]);
  return sample;
}

}  // namespace desktoptest

// Decoding into bitmaps through the real executable: which palette colours the bitmap, and
// the output shapes.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "common/file_stream.h"
#include "exchange/bitmap.h"
#include "exchange/picture_file.h"
#include "test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::Chunk;
using testsupport::Concat;
using testsupport::PackCodes;
using testsupport::PixelChunk;

// 64,000 pixels 07 as runs of 255.
Bytes FullPixels() {
  std::vector<std::uint16_t> codes;
  for (int i = 0; i < 250; ++i) codes.insert(codes.end(), {0x07, 0x90, 0xFF});
  codes.insert(codes.end(), {0x07, 0x90, 0xFA});
  return PixelChunk(320, 200, PackCodes(codes));
}

// An M0 chunk whose entry i is (i mod 64, 63 - i mod 64, 5) for i in first..last.
Bytes M0Chunk(std::uint8_t first, std::uint8_t last) {
  Bytes content(770, 0);
  content[0] = first;
  content[1] = last;
  for (int i = 0; i < 256; ++i) {
    content[2 + 3 * i] = static_cast<std::uint8_t>(i % 64);
    content[3 + 3 * i] = static_cast<std::uint8_t>(63 - i % 64);
    content[4 + 3 * i] = 5;
  }
  return Chunk("M0", content);
}

Bytes UniformM0Chunk(std::uint8_t value) {
  Bytes content(770, value);
  content[0] = 0;
  content[1] = 255;
  return Chunk("M0", content);
}

// Colour-table entry i of a bitmap: blue, green, red, reserved.
std::array<int, 4> Entry(const Bytes& bitmap, int i) {
  const std::size_t at = 54 + 4 * static_cast<std::size_t>(i);
  return {bitmap[at], bitmap[at + 1], bitmap[at + 2], bitmap[at + 3]};
}

std::uint32_t Field(const Bytes& bitmap, std::size_t offset) {
  return bitmap[offset] | bitmap[offset + 1] << 8 | bitmap[offset + 2] << 16 |
         static_cast<std::uint32_t>(bitmap[offset + 3]) << 24;
}

// 320 x 200 pixels stepping through the 255 byte values other than 0x90: as our writer codes
// them there are no runs, so the decoder's stream history grows by a byte for every pixel.
std::unique_ptr<mapkit::ImageBuffer> CyclingImage() {
  auto image = std::make_unique<mapkit::ImageBuffer>();
  for (std::size_t i = 0; i < image->bytes.size(); ++i) {
    const auto value = static_cast<std::uint8_t>(i % 255);
    image->bytes[i] = value < 0x90 ? value : static_cast<std::uint8_t>(value + 1);
  }
  return image;
}

// The bitmap that our writer makes of the image with this colour record.
Bytes ExpectedBitmap(const mapkit::ImageBuffer& image, const mapkit::M0Record& m0) {
  const std::string path = testsupport::MakeScratchDir() + "/expected.BMP";
  mapkit::FileHandle handle;
  EXPECT_EQ(mapkit::CreateFileForWriting(path.c_str(), handle), 0);
  EXPECT_EQ(mapkit::BitmapWriter(mapkit::FileStream(handle), image, 320, 200, m0),
            mapkit::OutputResult::kWritten);
  EXPECT_EQ(mapkit::CloseFile(handle), 0);
  return testsupport::ReadFile(path);
}

// The M0 record that a palette file leaves.
mapkit::M0Record PaletteOf(const Bytes& palette_file) {
  auto image = std::make_unique<mapkit::ImageBuffer>();
  auto reader = std::make_unique<mapkit::PictureReader>();
  mapkit::PictureState picture;
  mapkit::ReadPictureMemory(palette_file.data(), palette_file.size(), *image, 0, *reader, picture);
  return picture.m0;
}

class CliBitmap : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeScratchDir();
    testsupport::WriteFile(dir_ + "/OWN.MAP", Concat({M0Chunk(0, 255), FullPixels()}));
    testsupport::WriteFile(dir_ + "/PART.MAP", Concat({M0Chunk(16, 31), FullPixels()}));
    testsupport::WriteFile(dir_ + "/BARE.MAP", FullPixels());
    testsupport::WriteFile(dir_ + "/pal",
                           Concat({Chunk("E0", Bytes(258, 1)), UniformM0Chunk(0x3F)}));
    testsupport::WriteFile(dir_ + "/e0only", Chunk("E0", Bytes(258, 1)));
  }

  // The output of an earlier decode is removed first, so that it cannot stand in for one
  // that was not written.
  Bytes Decode(const std::vector<std::string>& args, const std::string& output,
               const std::string& err = "") {
    std::filesystem::remove(dir_ + "/" + output);
    const auto run = testsupport::RunMap(args, dir_);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, err);
    EXPECT_NE(run.out.find("\nDone\n"), std::string::npos);
    return testsupport::ReadFile(dir_ + "/" + output);
  }

  std::string dir_;
};

TEST_F(CliBitmap, PaletteComesFromThePaletteFileElseTheMapFileElseTheBuiltInOne) {
  using E = std::array<int, 4>;
  const Bytes own = Decode({"OWN", "/B"}, "OWN.BMP");
  EXPECT_EQ(Entry(own, 1), (E{20, 248, 4, 0}));
  EXPECT_EQ(Entry(own, 63), (E{20, 0, 252, 0}));

  const Bytes over = Decode({"OWN", "/B", "/Ppal"}, "OWN.BMP");
  EXPECT_EQ(Entry(over, 1), (E{252, 252, 252, 0}));

  const Bytes kept = Decode({"OWN", "/B", "/Pe0only"}, "OWN.BMP",
                            "Warning: e0only holds no palette (M0 chunk); the picture's own is "
                            "used\n");
  EXPECT_EQ(Entry(kept, 1), (E{20, 248, 4, 0}));

  const Bytes built_in = Decode({"BARE", "/B"}, "BARE.BMP");
  EXPECT_EQ(Entry(built_in, 0), (E{0, 0, 0, 0}));
  EXPECT_EQ(Entry(built_in, 16), (E{252, 252, 252, 0}));
  EXPECT_EQ(Decode({"BARE", "/B", "/Pe0only"}, "BARE.BMP",
                   "Warning: e0only holds no palette (M0 chunk); the built-in palette is used\n"),
            built_in);

  const Bytes part = Decode({"PART", "/B"}, "PART.BMP");
  EXPECT_EQ(Entry(part, 15), (E{0, 0, 0, 0}));
  EXPECT_EQ(Entry(part, 16), (E{20, 188, 64, 0}));
  EXPECT_EQ(Entry(part, 31), (E{20, 128, 124, 0}));
  EXPECT_EQ(Entry(part, 32), (E{0, 0, 0, 0}));
  EXPECT_EQ(Field(part, 46), 256u) << "biClrUsed";
}

TEST_F(CliBitmap, OutputShapes) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t width, height, row_bytes;
  };
  for (const Case& c :
       {Case{{"BARE", "/B"}, 320, 200, 320}, Case{{"BARE", "/B", "/W7"}, 7, 64000 / 7, 8},
        Case{{"BARE", "/B", "/W1"}, 1, 64000, 4}, Case{{"BARE", "/b", "/W320"}, 320, 200, 320},
        Case{{"BARE", "/T", "/B"}, 320, 200, 320}}) {
    SCOPED_TRACE(c.args.back());
    const Bytes bitmap = Decode(c.args, "BARE.BMP");
    ASSERT_EQ(bitmap.size(), 1078 + c.height * c.row_bytes);
    EXPECT_EQ(Field(bitmap, 2), bitmap.size()) << "bfSize";
    EXPECT_EQ(Field(bitmap, 18), c.width);
    EXPECT_EQ(Field(bitmap, 22), c.height);
    EXPECT_EQ(bitmap[1078], 0x07);
    EXPECT_EQ(bitmap[1078 + c.row_bytes - 1], c.row_bytes == c.width ? 0x07 : 0x00) << "padding";
  }
  // A grid wider than the picture has no rows: headers and colour table alone.
  testsupport::WriteFile(dir_ + "/TINY.MAP", PixelChunk(10, 10, PackCodes({0x07, 0x90, 100})));
  const Bytes empty = Decode({"TINY", "/B", "/W320"}, "TINY.BMP");
  EXPECT_EQ(empty.size(), 1078u);
  EXPECT_EQ(Field(empty, 22), 0u);
}

TEST_F(CliBitmap, LongStreamWithoutRunsKeepsPixelsAndColourTableWhole) {
  const auto image = CyclingImage();
  mapkit::PictureState picture;
  picture.width = 320;
  picture.height = 200;
  ASSERT_EQ(mapkit::WritePictureFile((dir_ + "/CYCLE.MAP").c_str(), *image, picture), 1);
  const Bytes palette_file = Concat({Chunk("E0", Bytes(258, 1)), M0Chunk(0, 255)});
  testsupport::WriteFile(dir_ + "/colours", palette_file);

  EXPECT_EQ(Decode({"CYCLE", "/B"}, "CYCLE.BMP"),
            ExpectedBitmap(*image, mapkit::InitialM0Record()));
  EXPECT_EQ(Decode({"CYCLE", "/B", "/Pcolours"}, "CYCLE.BMP"),
            ExpectedBitmap(*image, PaletteOf(palette_file)));
}

}  // namespace

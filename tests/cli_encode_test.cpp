// Encoding through the real executable: binary images and bitmaps back into MAP files.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "common/file_stream.h"
#include "exchange/bitmap.h"
#include "exchange/picture_file.h"
#include "test_card.h"
#include "test_support.h"

namespace {

using namespace mapkit;
using testsupport::Bytes;

Bytes RandomBytes(std::size_t count, unsigned seed) {
  return testsupport::RandomPixelsWithEscapes(count, seed);
}

Bytes PaletteFile() {
  return testsupport::PaletteFile(Bytes(258, 0xE0), testsupport::M0Content(3, 9, 0x2A));
}

// A palette file whose E0 chunk, after its M0 chunk, is longer than the record.
Bytes LongE0PaletteFile() {
  return testsupport::Concat({testsupport::Chunk("M0", testsupport::M0Content(0, 255, 0x15)),
                              testsupport::Chunk("E0", Bytes(300, 0x66))});
}

// The MAP file that the library writes for these pixels and records.
Bytes ExpectedMap(const Bytes& pixels, std::uint16_t width, std::uint16_t height,
                  bool with_palette_file) {
  // Pixels beyond the image buffer are dropped, and a shorter input fills just its start. The
  // height is not worked out here, so the caller must pass the number of whole rows.
  auto image = std::make_unique<ImageBuffer>();
  std::copy(pixels.begin(), pixels.begin() + std::min<std::size_t>(pixels.size(), kImageBufferSize),
            image->bytes.begin());
  PictureState picture;
  picture.width = width;
  picture.height = height;
  // With length 0 the result has no M0 chunk. The case with the long E0 chunk relies on this: it
  // puts its own E0 and M0 chunks in front of what this function returns.
  picture.m0.length = 0;
  if (with_palette_file) {
    auto reader = std::make_unique<PictureReader>();
    const Bytes palette = PaletteFile();
    // The reader is handed the same image and picture state that are written below. Pixels and
    // size are therefore set again after it, so that nothing but the palette file's chunk records
    // can reach the expected file.
    ReadPictureMemory(palette.data(), palette.size(), *image, 0, *reader, picture);
    std::copy(pixels.begin(),
              pixels.begin() + std::min<std::size_t>(pixels.size(), kImageBufferSize),
              image->bytes.begin());
    picture.width = width;
    picture.height = height;
  }
  const std::string path = testsupport::MakeScratchDir() + "/expected.MAP";
  EXPECT_EQ(WritePictureFile(path.c_str(), *image, picture), 1);
  return testsupport::ReadFile(path);
}

// A bitmap as our writer makes it, with a colour table of its own.
Bytes Bitmap(const Bytes& pixels, std::uint16_t width, std::uint16_t height) {
  auto image = std::make_unique<ImageBuffer>();
  std::copy(pixels.begin(), pixels.end(), image->bytes.begin());
  const std::string path = testsupport::MakeScratchDir() + "/in.BMP";
  FileHandle handle;
  EXPECT_EQ(CreateFileForWriting(path.c_str(), handle), 0);
  EXPECT_EQ(BitmapWriter(FileStream(handle), *image, width, height, InitialM0Record()),
            OutputResult::kWritten);
  CloseFile(handle);
  return testsupport::ReadFile(path);
}

// The size argument is the whole rest of the grid line, such as "320, heigth: 200". The output is
// compared character by character, so the wording here has to stay the same as the program's.
std::string Encoded(const std::string& from, const std::string& to, const std::string& size) {
  return "Encoding " + from + " into " + to + "\nGrid width: " + size + "\n\nDone\n";
}

struct EncodeCase {
  const char* name;
  std::vector<std::string> args;
  std::string input_name;
  Bytes input;
  std::string out;
  int status;
  std::string output_name;
  std::optional<Bytes> output;  // nullopt: must not exist
  std::string err = "";
};

// Each case runs with standard input an ended pipe, and again with it closed, when the
// first file opened gets descriptor 0.
void RunCase(const EncodeCase& c) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "standard input closed" : "standard input an ended pipe");
    const std::string dir = testsupport::MakeScratchDir();
    testsupport::WriteFile(dir + "/" + c.input_name, c.input);
    testsupport::WriteFile(dir + "/pal.MAP", PaletteFile());
    testsupport::WriteFile(dir + "/long_e0.MAP", LongE0PaletteFile());
    testsupport::WriteFile(dir + "/empty.MAP", Bytes{});
    testsupport::ExpectRun(
        {c.name, c.args, c.out, c.status, {{c.output_name, c.output}}, "", c.err}, dir, closed);
  }
}

TEST(CliEncode, BinaryImages) {
  const Bytes full = RandomBytes(64000, 1);
  const Bytes longer = RandomBytes(70000, 2);
  const Bytes small = RandomBytes(1000, 3);
  const Bytes one_over = RandomBytes(64001, 5);
  const EncodeCase cases[] = {
      {"64,000 bytes",
       {"PIC", "/E"},
       "PIC.BIN",
       full,
       Encoded("PIC.BIN", "PIC.MAP", "320, heigth: 200"),
       0,
       "PIC.MAP",
       ExpectedMap(full, 320, 200, false)},
      {"grid width 256",
       {"PIC", "/e", "/W256"},
       "PIC.BIN",
       full,
       Encoded("PIC.BIN", "PIC.MAP", "256, heigth: 250"),
       0,
       "PIC.MAP",
       ExpectedMap(full, 256, 250, false)},
      {"grid width 1",
       {"PIC", "/E", "/W1"},
       "PIC.BIN",
       full,
       Encoded("PIC.BIN", "PIC.MAP", "1, heigth: 64000"),
       0,
       "PIC.MAP",
       ExpectedMap(full, 1, 64000, false)},
      {"of 64,001 bytes, 64,000 in rows of 1",
       {"PIC", "/E", "/W1"},
       "PIC.BIN",
       one_over,
       Encoded("PIC.BIN", "PIC.MAP", "1, heigth: 64000"),
       0,
       "PIC.MAP",
       ExpectedMap(one_over, 1, 64000, false)},
      {"of 64,001 bytes, 9,142 rows of 7",
       {"PIC", "/E", "/W7"},
       "PIC.BIN",
       one_over,
       Encoded("PIC.BIN", "PIC.MAP", "7, heigth: 9142"),
       0,
       "PIC.MAP",
       ExpectedMap(one_over, 7, 9142, false)},
      {"1,000 bytes drop the last 40",
       {"PIC", "/E"},
       "PIC.BIN",
       small,
       Encoded("PIC.BIN", "PIC.MAP", "320, heigth: 3"),
       0,
       "PIC.MAP",
       ExpectedMap(small, 320, 3, false)},
      {"an empty file",
       {"PIC", "/E"},
       "PIC.BIN",
       Bytes{},
       Encoded("PIC.BIN", "PIC.MAP", "320, heigth: 0"),
       0,
       "PIC.MAP",
       testsupport::Hex("58 30 07 00 40 01 00 00 0B FF 00")},
      {"only the first 64,000 bytes",
       {"PIC", "/E"},
       "PIC.BIN",
       longer,
       Encoded("PIC.BIN", "PIC.MAP", "320, heigth: 200"),
       0,
       "PIC.MAP",
       ExpectedMap(longer, 320, 200, false)},
      {"palette file chunks",
       {"PIC", "OUT", "/E", "/Ppal.MAP"},
       "PIC.BIN",
       full,
       Encoded("PIC.BIN", "OUT.MAP", "320, heigth: 200"),
       0,
       "OUT.MAP",
       ExpectedMap(full, 320, 200, true)},
      {"a palette file without a palette says so",
       {"PIC", "OUT", "/E", "/Pempty.MAP"},
       "PIC.BIN",
       full,
       Encoded("PIC.BIN", "OUT.MAP", "320, heigth: 200"),
       0,
       "OUT.MAP",
       ExpectedMap(full, 320, 200, false),
       "Warning: empty.MAP holds no palette (M0 chunk); the MAP file gets none\n"},
      {"an E0 chunk longer than its record leaves the M0 chunk before it whole",
       {"PIC", "OUT", "/E", "/Plong_e0.MAP"},
       "PIC.BIN",
       small,
       Encoded("PIC.BIN", "OUT.MAP", "320, heigth: 3"),
       0,
       "OUT.MAP",
       testsupport::Concat({testsupport::Chunk("E0", Bytes(258, 0x66)),
                            testsupport::Chunk("M0", testsupport::M0Content(0, 255, 0x15)),
                            ExpectedMap(small, 320, 3, false)})},
      // A later switch overrides an earlier one of the same setting.
      {"/D /E encodes",
       {"PIC", "/D", "/E"},
       "PIC.BIN",
       small,
       Encoded("PIC.BIN", "PIC.MAP", "320, heigth: 3"),
       0,
       "PIC.MAP",
       ExpectedMap(small, 320, 3, false)},
      {"/B /I reads a binary image",
       {"PIC", "/E", "/B", "/I"},
       "PIC.BIN",
       small,
       Encoded("PIC.BIN", "PIC.MAP", "320, heigth: 3"),
       0,
       "PIC.MAP",
       ExpectedMap(small, 320, 3, false)},
      {"/T /I encodes a binary image",
       {"PIC", "/T", "/E", "/I"},
       "PIC.BIN",
       small,
       Encoded("PIC.BIN", "PIC.MAP", "320, heigth: 3"),
       0,
       "PIC.MAP",
       ExpectedMap(small, 320, 3, false)},
      {"/W5 /W100 cuts rows of 100",
       {"PIC", "/E", "/W5", "/W100"},
       "PIC.BIN",
       small,
       Encoded("PIC.BIN", "PIC.MAP", "100, heigth: 10"),
       0,
       "PIC.MAP",
       ExpectedMap(small, 100, 10, false)},
      {"/Ppal.MAP /P carries no chunks",
       {"PIC", "/E", "/Ppal.MAP", "/P"},
       "PIC.BIN",
       small,
       Encoded("PIC.BIN", "PIC.MAP", "320, heigth: 3"),
       0,
       "PIC.MAP",
       ExpectedMap(small, 320, 3, false)},
      {"missing input",
       {"NOPE", "/E"},
       "PIC.BIN",
       full,
       "File NOPE.BIN not found\n",
       2,
       "NOPE.MAP",
       std::nullopt},
      {"output in a missing folder",
       {"PIC", "nodir/OUT", "/E"},
       "PIC.BIN",
       full,
       "Encoding PIC.BIN into nodir/OUT.MAP\nGrid width: 320, heigth: 200\n\nNot sucessful\n",
       2,
       "nodir/OUT.MAP",
       std::nullopt},
      {"missing palette file",
       {"PIC", "/E", "/Pnope"},
       "PIC.BIN",
       full,
       "File nope not found\n\nNot sucessful\n",
       2,
       "PIC.MAP",
       std::nullopt},
  };
  for (const EncodeCase& c : cases) RunCase(c);
}

TEST(CliEncode, Bitmaps) {
  const Bytes full = RandomBytes(64000, 4);
  const Bytes bitmap = Bitmap(full, 320, 200);
  // Offset 28 of a bitmap file holds the bits per pixel. Nothing else is changed, so the refusal
  // has to come from this field.
  Bytes four_bit = bitmap;
  four_bit[28] = 4;
  Bytes cut = bitmap;
  // A bitmap stores its rows from the bottom up, so the last 10 bytes of the file are the right
  // end of the top row. The headers still promise all 200 rows, and the loss shows when the pixels
  // are read.
  cut.resize(cut.size() - 10);
  // The grid width cuts the pixels into new rows without scaling them: 320 * 200 = 64,000 pixels
  // in rows of 160 make 400 rows, in the same order. The failing cases stop before the grid line
  // and must leave no MAP file.
  const EncodeCase cases[] = {
      {"320 x 200 without chunks of its own",
       {"PIC", "/E", "/B"},
       "PIC.BMP",
       bitmap,
       Encoded("PIC.BMP", "PIC.MAP", "320, heigth: 200"),
       0,
       "PIC.MAP",
       ExpectedMap(full, 320, 200, false)},
      {"re-cut to 160 x 400",
       {"PIC", "/E", "/B", "/W160"},
       "PIC.BMP",
       bitmap,
       Encoded("PIC.BMP", "PIC.MAP", "160, heigth: 400"),
       0,
       "PIC.MAP",
       ExpectedMap(full, 160, 400, false)},
      {"with a palette file",
       {"PIC", "/E", "/B", "/Ppal.MAP"},
       "PIC.BMP",
       bitmap,
       Encoded("PIC.BMP", "PIC.MAP", "320, heigth: 200"),
       0,
       "PIC.MAP",
       ExpectedMap(full, 320, 200, true)},
      {"/I /B reads a bitmap",
       {"PIC", "/E", "/I", "/B"},
       "PIC.BMP",
       bitmap,
       Encoded("PIC.BMP", "PIC.MAP", "320, heigth: 200"),
       0,
       "PIC.MAP",
       ExpectedMap(full, 320, 200, false)},
      {"4 bits per pixel",
       {"PIC", "/E", "/B"},
       "PIC.BMP",
       four_bit,
       "Encoding PIC.BMP into PIC.MAP\nUnsupported bitmap format\n\nNot sucessful\n",
       2,
       "PIC.MAP",
       std::nullopt},
      {"cut in its top row",
       {"PIC", "/E", "/B"},
       "PIC.BMP",
       cut,
       "Encoding PIC.BMP into PIC.MAP\nError reading from input file\n\nNot sucessful\n",
       2,
       "PIC.MAP",
       std::nullopt},
  };
  for (const EncodeCase& c : cases) RunCase(c);
  {
    // Bytes 18 and 19 are the low half of the little-endian width, 0x41 + 0x01 * 256 = 321, one
    // column over the limit. The message names the size and not a read error, although the file
    // holds too few bytes for 200 such rows.
    Bytes wide = bitmap;
    wide[18] = 0x41;  // width 321
    wide[19] = 0x01;
    RunCase({"width 321",
             {"PIC", "/E", "/B"},
             "PIC.BMP",
             wide,
             "Encoding PIC.BMP into PIC.MAP\nUnsupported bitmap size 321 x 200\n\nNot sucessful\n",
             2,
             "PIC.MAP",
             std::nullopt});
  }
}

TEST(CliEncode, DecodedAndEncodedAgainGivesThePixelsBack) {
  // MAP -> BIN -> MAP -> BIN, and MAP -> BMP -> MAP -> BIN: the pixels survive both roads.
  const std::string dir = testsupport::MakeScratchDir();
  const Bytes sample = testsupport::ReadFile(std::string(MAP_SOURCE_DIR) + "/sample/SAMPLE.MAP");
  testsupport::WriteFile(dir + "/S.MAP", sample);
  ASSERT_EQ(testsupport::RunMap({"S", "/D"}, dir).status, 0);
  const Bytes pixels = testsupport::ReadFile(dir + "/S.BIN");
  ASSERT_EQ(pixels.size(), 64000u);
  ASSERT_EQ(testsupport::RunMap({"S.BIN", "T.MAP", "/E"}, dir).status, 0);
  ASSERT_EQ(testsupport::RunMap({"T", "/D"}, dir).status, 0);
  EXPECT_TRUE(testsupport::SameBytes(testsupport::ReadFile(dir + "/T.BIN"), pixels));

  ASSERT_EQ(testsupport::RunMap({"S", "/B"}, dir).status, 0);
  ASSERT_EQ(testsupport::RunMap({"S.BMP", "U.MAP", "/E", "/B", "/PS.MAP"}, dir).status, 0);
  EXPECT_TRUE(testsupport::SameBytes(testsupport::ReadFile(dir + "/U.MAP"), sample))
      << "the same picture and chunks give the same file";
}

TEST(Sample, IsTheTestCardAsOurEncoderWritesIt) {
  auto image = std::make_unique<ImageBuffer>();
  PictureState picture;
  sample::DrawTestCard(*image, picture);
  const std::string path = testsupport::MakeScratchDir() + "/SAMPLE.MAP";
  ASSERT_EQ(WritePictureFile(path.c_str(), *image, picture), 1);
  EXPECT_TRUE(testsupport::SameBytes(
      testsupport::ReadFile(path),
      testsupport::ReadFile(std::string(MAP_SOURCE_DIR) + "/sample/SAMPLE.MAP")))
      << "sample/SAMPLE.MAP is out of date: run draw_sample sample/SAMPLE.MAP";
}

}  // namespace

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>

#include "common/file_stream.h"
#include "exchange/image_output.h"
#include "test_support.h"

namespace {

using namespace mapkit;
using testsupport::Bytes;

struct Output {
  std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
  PictureState picture;

  Output(std::uint16_t width, std::uint16_t height) {
    picture.width = width;
    picture.height = height;
    for (std::size_t i = 0; i < image->bytes.size(); ++i) {
      // The cast keeps the value modulo 256; the i / 320 term shifts the pattern by one every 320
      // bytes, so byte 320 holds 2241 % 256 = 193.
      image->bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 320);
    }
  }

  std::string Write(OutputKind kind, std::uint16_t grid_width) const {
    const std::string path = testsupport::MakeScratchDir() + "/out";
    FileHandle handle;
    EXPECT_EQ(CreateFileForWriting(path.c_str(), handle), 0);
    EXPECT_EQ(ImageOutput(FileStream(handle), *image, kind, picture, grid_width),
              OutputResult::kWritten);
    CloseFile(handle);
    const Bytes bytes = testsupport::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
  }
};

// Line lengths of each strip of a listing, split at its form feeds.
std::vector<std::vector<std::size_t>> StripLineLengths(const std::string& listing) {
  // Starts with one open strip, and each form feed opens another, so the one left after the final
  // form feed must be empty and is dropped. An empty listing thus gives no strips.
  std::vector<std::vector<std::size_t>> strips(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (listing[i] == '\f') {
      strips.emplace_back();
      start = i + 1;
    } else if (listing[i] == '\n') {
      strips.back().push_back(i + 1 - start);
      start = i + 1;
    }
  }
  EXPECT_TRUE(strips.back().empty()) << "the listing ends with a form feed";
  strips.pop_back();
  return strips;
}

TEST(HexListing, EntriesShowLeadingZerosAsDots) {
  // Only zeros ahead of the first nonzero digit turn into dots: 0x05 loses one, 0x00 both, while
  // 0x50 keeps its zero.
  const std::uint8_t bytes[] = {0x00, 0x05, 0x10, 0x50, 0xF0, 0x0A, 0xA0, 0xFF};
  char line[kMaxHexLineSize];
  const std::size_t size = FormatHexLine(bytes, 8, line);
  EXPECT_EQ(std::string(line, size), ".. .5 10 50 F0 .A A0 FF\r\n");
}

TEST(HexListing, StripsOfFortyColumns) {
  struct Case {
    const char* name;
    std::uint16_t width, height, grid;
    std::vector<std::size_t> strip_widths;
    std::size_t lines;
  };
  // A grid of 0 keeps the picture's own width. Otherwise width * height bytes are regrouped: 64000
  // at grid 100 make 640 lines in strips of 40, 40 and 20 columns. With 100 bytes at grid 320 no
  // row fills, yet all eight form feeds remain.
  const Case cases[] = {
      {"320 x 200", 320, 200, 0, {40, 40, 40, 40, 40, 40, 40, 40}, 200},
      {"grid 100", 320, 200, 100, {40, 40, 20}, 640},
      {"41 columns", 41, 3, 0, {40, 1}, 3},
      {"exactly 80", 80, 2, 0, {40, 40}, 2},
      {"grid 1", 320, 200, 1, {1}, 64000},
      {"no rows", 10, 10, 320, {40, 40, 40, 40, 40, 40, 40, 40}, 0},
      {"width 0", 0, 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Output output(c.width, c.height);
    const auto strips = StripLineLengths(output.Write(OutputKind::kTextFile, c.grid));
    // Must stop the test on a mismatch, since the loop indexes strip_widths by the strips found.
    ASSERT_EQ(strips.size(), c.strip_widths.size());
    for (std::size_t s = 0; s < strips.size(); ++s) {
      // Each entry takes two characters plus a space, except that CR LF replaces the last space:
      // 40 columns give 3 * 40 + 1 = 121.
      EXPECT_EQ(strips[s], std::vector<std::size_t>(c.lines, 3 * c.strip_widths[s] + 1));
    }
  }
}

TEST(HexListing, LinesListTheRowsOfEachStrip) {
  Output output(41, 2);
  std::iota(output.image->bytes.begin(), output.image->bytes.begin() + 82, 0);
  const std::string listing = output.Write(OutputKind::kTextFile, 0);
  std::string expected;
  for (int r = 0; r < 2; ++r) {
    char line[kMaxHexLineSize];
    expected.append(line, FormatHexLine(output.image->bytes.data() + r * 41, 40, line));
  }
  // The second strip holds only column 41: bytes 40 and 81, which are 28 and 51 in hex.
  expected += "\f28\r\n51\r\n\f";
  EXPECT_EQ(listing, expected);
}

TEST(BinaryImage, RowsInTheOutputShape) {
  struct Case {
    std::uint16_t width, height, grid;
    std::size_t size;
  };
  // Only full rows are written: 64000 / 7 is 9142 rows, or 63994 bytes, and the last 6 are left
  // out.
  for (Case c :
       {Case{320, 200, 0, 64000}, Case{320, 200, 7, 64000 / 7 * 7}, Case{320, 200, 1, 64000},
        Case{10, 10, 320, 0}, Case{0, 0, 0, 0}, Case{3, 5, 0, 15}}) {
    SCOPED_TRACE(c.grid);
    const Output output(c.width, c.height);
    const std::string bytes = output.Write(OutputKind::kBinaryImage, c.grid);
    EXPECT_EQ(bytes,
              std::string(output.image->bytes.begin(), output.image->bytes.begin() + c.size));
  }
}

TEST(ImageOutput, WriteFailuresAreReported) {
  const auto device = testsupport::FullDevice();
  if (!device) GTEST_SKIP() << "no device that refuses every write";
  for (OutputKind kind : {OutputKind::kBinaryImage, OutputKind::kTextFile}) {
    const Output output(320, 200);
    FileHandle handle;
    ASSERT_EQ(CreateFileForWriting(device->c_str(), handle), 0);
    EXPECT_EQ(ImageOutput(FileStream(handle), *output.image, kind, output.picture, 0),
              OutputResult::kWriteFailed);
    CloseFile(handle);
  }
}

}  // namespace

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_stream.h"
#include "common/image.h"
#include "common/records.h"
#include "exchange/bitmap.h"
#include "platform/file.h"
#include "test_support.h"

namespace {

using namespace mapkit;
using testsupport::Bytes;
using testsupport::Hex;

// Reads four bytes as a little-endian number. The top byte is widened before its shift, because
// shifting a promoted int by 24 could reach the sign bit. at() throws when the file is shorter
// than the field, so a short file fails the test instead of reading past the end.
std::uint32_t U32At(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes.at(at) | (bytes.at(at + 1) << 8) |
                                    (bytes.at(at + 2) << 16)) |
         (static_cast<std::uint32_t>(bytes.at(at + 3)) << 24);
}

void PutU16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<std::uint8_t>(value);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

// Stores the lowest byte first, so 1078 (0x436) becomes 36 04 00 00. Negative sizes cast to
// unsigned keep their two's complement bits.
void PutU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Rounds a row up to a multiple of four bytes: 5 gives 8, 8 stays 8 and 0 stays 0.
std::size_t Padded(std::size_t pixels) {
  return (pixels + 3) / 4 * 4;
}

// Never 0, and 251 is prime, so a row taken from the wrong offset shows.
std::uint8_t BufferPattern(std::size_t offset) {
  return static_cast<std::uint8_t>(offset % 251 + 1);
}

// Pixel at row r, column c of the bitmaps built by MakeBitmap.
std::uint8_t Pixel(std::size_t r, std::size_t c) {
  // Depends on row and column but not on width, so a reader that uses the wrong row stride gets
  // different values. The sum wraps at 256; row 1, column 2 gives 31 + 14 + 1 = 46.
  return static_cast<std::uint8_t>(r * 31 + c * 7 + 1);
}

std::array<std::uint8_t, 4> ColourEntry(const Bytes& file, int index) {
  // The table starts at 54, after a 14-byte file header and a 40-byte info header, so this fits
  // only files with that header size. Entry 16 starts at 54 + 64 = 118. The bytes come back in
  // stored order: blue, green, red, zero.
  const std::size_t at = 54 + 4 * static_cast<std::size_t>(index);
  return {file.at(at), file.at(at + 1), file.at(at + 2), file.at(at + 3)};
}

// A bitmap laid out the way common programs write one: its own header size and colour
// table length, the rows right after the table.
struct BitmapLayout {
  // Width and height are signed so that tests can put negative sizes in the header.
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t info_size = 40;
  // The number of entries really present in the file, which moves the rows. colours_used is only
  // the number the header states, and the two may differ.
  std::uint32_t colour_entries = 256;
  std::uint32_t colours_used = 256;
  std::uint16_t bit_count = 8;
  std::uint32_t compression = 0;
};

Bytes MakeBitmap(const BitmapLayout& layout) {
  // With the defaults this is 14 + 40 + 1024 = 1078.
  const std::uint32_t offset = 14 + layout.info_size + 4 * layout.colour_entries;
  // Sizes that are negative or far too large still go into the header as given, but the file then
  // gets no rows. That lets a test state a height of 13421773 without allocating gigabytes. The
  // product is taken in 64 bits so that it can't wrap and pass for a small one.
  const bool rows_fit =
      layout.width >= 0 && layout.height >= 0 &&
      static_cast<std::int64_t>(layout.width) * layout.height <= 2 * kImageBufferSize;
  const std::size_t width = rows_fit ? static_cast<std::size_t>(layout.width) : 0;
  const std::size_t height = rows_fit ? static_cast<std::size_t>(layout.height) : 0;
  const std::size_t padded = Padded(width);

  // The zero fill supplies the row padding, the fourth byte of each colour entry and the header
  // fields that are not set below.
  Bytes file(offset + padded * height, 0);
  file[0] = 'B';
  file[1] = 'M';
  PutU32(file, 2, static_cast<std::uint32_t>(file.size()));
  PutU32(file, 10, offset);
  PutU32(file, 14, layout.info_size);
  PutU32(file, 18, static_cast<std::uint32_t>(layout.width));
  PutU32(file, 22, static_cast<std::uint32_t>(layout.height));
  PutU16(file, 26, 1);
  PutU16(file, 28, layout.bit_count);
  PutU32(file, 30, layout.compression);
  PutU32(file, 34, static_cast<std::uint32_t>(padded * height));
  PutU32(file, 38, 2835);
  PutU32(file, 42, 2835);
  PutU32(file, 46, layout.colours_used);
  // These two fields lie 56 and 108 bytes into the info header. In a 40-byte header the same
  // positions would fall in the colour table or the rows.
  if (layout.info_size >= 124) {
    PutU32(file, 14 + 56, 0x73524742);  // colour space "sRGB"
    PutU32(file, 14 + 108, 4);          // rendering intent
  }
  const std::size_t table = 14 + layout.info_size;
  // Builds a grey ramp, with blue, green and red all equal to the index.
  for (std::size_t i = 0; i < layout.colour_entries; ++i) {
    for (std::size_t k = 0; k < 3; ++k) file[table + 4 * i + k] = static_cast<std::uint8_t>(i);
  }
  for (std::size_t r = 0; r < height; ++r) {
    // Rows are stored bottom first. With 3 rows of 8 padded bytes at 1078, row 0 goes to 1078 + 16
    // = 1094 and row 2 to 1078.
    const std::size_t stored = offset + (height - 1 - r) * padded;
    for (std::size_t c = 0; c < width; ++c) file[stored + c] = Pixel(r, c);
  }
  return file;
}

class BitmapTest : public ::testing::Test {
 protected:
  // The 0xEE fill marks bytes the reader never stored, and 11 x 13 marks a picture size it never
  // set. ExpectPictureUnchanged relies on those same two numbers.
  BitmapTest() {
    for (std::size_t i = 0; i < kImageBufferSize; ++i) image_.bytes[i] = BufferPattern(i);
    read_image_.bytes.fill(0xEE);
    picture_.width = 11;
    picture_.height = 13;
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  OutputResult WriteBitmap(const std::string& path, std::uint16_t row_length,
                           std::uint16_t row_count, const M0Record& m0) {
    FileHandle handle;
    EXPECT_EQ(CreateFileForWriting(path.c_str(), handle), 0) << path;
    const OutputResult result = BitmapWriter(FileStream(handle), image_, row_length, row_count, m0);
    CloseFile(handle);
    return result;
  }

  Bytes WrittenBitmap(std::uint16_t row_length, std::uint16_t row_count,
                      const M0Record& m0 = InitialM0Record()) {
    const std::string path = Path("out.bmp");
    EXPECT_EQ(WriteBitmap(path, row_length, row_count, m0), OutputResult::kWritten);
    return testsupport::ReadFile(path);
  }

  BitmapReadResult ReadBitmap(const Bytes& file) {
    const std::string path = Path("in.bmp");
    testsupport::WriteFile(path, file);
    FileHandle handle;
    EXPECT_EQ(OpenOrdinaryFileForReading(path.c_str(), handle), 0);
    const BitmapReadResult result = BitmapReader(FileStream(handle), read_image_, picture_);
    CloseFile(handle);
    return result;
  }

  // Valid only while no earlier read in the same test has set the picture size.
  void ExpectPictureUnchanged() const {
    EXPECT_EQ(picture_.width, 11);
    EXPECT_EQ(picture_.height, 13);
  }

  std::string dir_ = testsupport::MakeScratchDir();
  ImageBuffer image_{};
  ImageBuffer read_image_{};
  PictureState picture_;
};

using BitmapWriterTest = BitmapTest;
using BitmapReaderTest = BitmapTest;

TEST_F(BitmapWriterTest, HeadersHoldTheFixedFields) {
  const Bytes file = WrittenBitmap(3, 2);
  // Three pixels pad to four bytes, so two rows add 8 to the 1078 bytes of headers and table. The
  // sum 1086 is 0x43E, the 3E 04 in the size field below; 36 04 is the row offset 1078. The image
  // size and both resolution fields are zero, and both colour counts are 256.
  ASSERT_EQ(file.size(), 1078u + 2 * 4);
  const Bytes headers(file.begin(), file.begin() + 54);
  EXPECT_EQ(headers, Hex("42 4D 3E 04 00 00  00 00 00 00  36 04 00 00"
                         "28 00 00 00  03 00 00 00  02 00 00 00  01 00  08 00  00 00 00 00"
                         "00 00 00 00  00 00 00 00  00 00 00 00  00 01 00 00  00 01 00 00"));
}

TEST_F(BitmapWriterTest, EveryOutputShapeGivesItsSizeAndBottomUpPaddedRows) {
  struct Shape {
    std::uint16_t row_length;
    std::uint16_t row_count;
  };
  const Shape shapes[] = {
      {320, 200},                                      // the full picture, no padding
      {7, ComputeOutputShape(320, 200, 7).row_count},  // 9,142 rows of 8 bytes
      {1, 64000},                                      // every row one pixel and three zeros
      {320, 0},                                        // grid wider than the picture: headers only
      {5, 3},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.row_length) + " x " + std::to_string(shape.row_count));
    const Bytes file = WrittenBitmap(shape.row_length, shape.row_count);
    const std::size_t padded = Padded(shape.row_length);
    const std::size_t size = 1078 + padded * shape.row_count;
    ASSERT_EQ(file.size(), size);
    EXPECT_EQ(U32At(file, 2), size);
    EXPECT_EQ(U32At(file, 10), 1078u);
    EXPECT_EQ(U32At(file, 18), shape.row_length);
    EXPECT_EQ(U32At(file, 22), shape.row_count);

    Bytes expected_rows;
    for (std::size_t r = shape.row_count; r-- > 0;) {
      for (std::size_t c = 0; c < padded; ++c) {
        expected_rows.push_back(c < shape.row_length ? BufferPattern(r * shape.row_length + c) : 0);
      }
    }
    EXPECT_TRUE(testsupport::SameBytes(Bytes(file.begin() + 1078, file.end()), expected_rows));
  }
}

TEST_F(BitmapWriterTest, RowLongerThanTheImageBufferStaysWithinBothBuffers) {
  const Bytes file = WrittenBitmap(65535, 1);
  ASSERT_EQ(file.size(), 1078u + 65536);
  EXPECT_EQ(U32At(file, 18), 65535u);
  EXPECT_TRUE(testsupport::SameBytes(file.data() + 1078, image_.bytes.size(), image_.bytes.data(),
                                     image_.bytes.size()));
  EXPECT_TRUE(std::all_of(file.begin() + 1078 + kImageBufferSize, file.end(),
                          [](std::uint8_t byte) { return byte == 0; }));
}

TEST_F(BitmapWriterTest, BuiltInPaletteColoursTheTableWhenNoM0WasRead) {
  const Bytes file = WrittenBitmap(1, 1);
  using Entry = std::array<std::uint8_t, 4>;
  // Palette components are multiplied by 4 and stored in reverse order: (12, 19, 44) becomes 48,
  // 76, 176 and is written as 176, 76, 48.
  EXPECT_EQ(ColourEntry(file, 0), (Entry{0, 0, 0, 0}));
  EXPECT_EQ(ColourEntry(file, 1), (Entry{176, 76, 48, 0}));  // blue, green, red of (12, 19, 44)
  EXPECT_EQ(ColourEntry(file, 16), (Entry{252, 252, 252, 0}));
  EXPECT_EQ(ColourEntry(file, 255), (Entry{220, 220, 220, 0}));
}

TEST_F(BitmapWriterTest, ColourTableTakesOnlyTheRecordsRange) {
  // Entry i: red i (so 63 -> 252 and 65 keeps its low bits, 1 -> 4), green 63, blue 1.
  M0Record m0 = InitialM0Record();
  for (int i = 0; i < 256; ++i) {
    m0.palette[3 * i] = static_cast<std::uint8_t>(i);
    m0.palette[3 * i + 1] = 63;
    m0.palette[3 * i + 2] = 1;
  }
  struct Range {
    std::uint8_t first;
    std::uint8_t last;
  };
  // A range in the middle, the full range, a single entry, and one whose first index is above its
  // last, which selects nothing and leaves the whole table black.
  for (const Range range : {Range{16, 31}, Range{0, 255}, Range{7, 7}, Range{200, 100}}) {
    SCOPED_TRACE(std::to_string(range.first) + ".." + std::to_string(range.last));
    m0.first_index = range.first;
    m0.last_index = range.last;
    const Bytes file = WrittenBitmap(2, 2, m0);
    // Both colour counts stay 256 however few entries the record supplies, because the table keeps
    // its full length.
    EXPECT_EQ(U32At(file, 46), 256u);
    EXPECT_EQ(U32At(file, 50), 256u);
    for (int i = 0; i < 256; ++i) {
      // Both ends of the range are included, so 7..7 takes one entry.
      const bool taken = i >= range.first && i <= range.last;
      const std::array<std::uint8_t, 4> expected =
          taken ? std::array<std::uint8_t, 4>{4, 252, static_cast<std::uint8_t>(i * 4), 0}
                : std::array<std::uint8_t, 4>{0, 0, 0, 0};
      EXPECT_EQ(ColourEntry(file, i), expected) << "entry " << i;
    }
  }
  // The loop ended on the empty range, so the full range is set again. The two red values are then
  // checked as plain numbers: 63 * 4 = 252, and 65 * 4 = 260, which keeps only 4 in a byte.
  m0.first_index = 0;
  m0.last_index = 255;
  const Bytes file = WrittenBitmap(2, 2, m0);
  EXPECT_EQ(ColourEntry(file, 63)[2], 252);
  EXPECT_EQ(ColourEntry(file, 65)[2], 4);
}

TEST_F(BitmapWriterTest, WriteToFullDeviceFails) {
  const auto device = testsupport::FullDevice();
  if (!device) GTEST_SKIP() << "no device that refuses every write";
  EXPECT_EQ(WriteBitmap(*device, 5, 3, InitialM0Record()), OutputResult::kWriteFailed);
}

// Caps the size of files this process writes; writes past the cap come up short. Windows
// has no such cap.
class FileSizeCap {
 public:
#ifdef _WIN32
  // Lets tests skip at run time while the class still compiles on both platforms.
  static constexpr bool kAvailable = false;
  explicit FileSizeCap(std::size_t /*bytes*/) {}
#else
  static constexpr bool kAvailable = true;
  explicit FileSizeCap(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
    // the write call reports the problem and the test can go on.
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit capped = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without special rights.
    capped.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &capped);
  }
  // The limit and the signal handler belong to the whole process, so both must be put back before
  // other tests write files. The limit is lifted first, while the signal is still ignored.
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, saved_handler_);
  }
#endif
  // A copy's destructor would lift the cap while the first object still relied on it.
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

#ifndef _WIN32
 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
#endif
};

TEST_F(BitmapWriterTest, ShortRowWriteStopsTheRowsAndStillPatchesTheSize) {
  if (!FileSizeCap::kAvailable) GTEST_SKIP() << "no cap on the size of written files";
  const std::string path = Path("short.bmp");
  // Comes to 1104 bytes, while the complete file would have 1078 + 10 * 8 = 1158.
  const std::size_t cap = 1078 + 3 * 8 + 2;  // three rows of 5 pixels, then 2 bytes of the 4th
  OutputResult result;
  {
    // cppcheck-suppress unreadVariable ; the cap holds while it lives
    FileSizeCap limit(cap);
    result = WriteBitmap(path, 5, 10, InitialM0Record());
  }
  EXPECT_EQ(result, OutputResult::kWriteFailed);
  const Bytes file = testsupport::ReadFile(path);
  ASSERT_EQ(file.size(), cap);
  // The size field gives the bytes that reached the file, not the 1158 planned. It lies inside the
  // cap, so it can still be rewritten after the row write has failed.
  EXPECT_EQ(U32At(file, 2), cap);
  EXPECT_EQ(file[1078], BufferPattern(9 * 5));  // the bottom row came first
}

TEST_F(BitmapWriterTest, ShortWriteLaterInALargeBitmapKeepsWhatWasWritten) {
  if (!FileSizeCap::kAvailable) GTEST_SKIP() << "no cap on the size of written files";
  // Cuts before, inside and after the first few thousand bytes, which go out together.
  for (const std::size_t cap : {std::size_t{1000}, std::size_t{1078 + 100 * 320 + 7},
                                std::size_t{1078 + 199 * 320}, std::size_t{1078 + 64000 - 1}}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    const std::string path = Path("short_large.bmp");
    OutputResult result;
    {
      // cppcheck-suppress unreadVariable ; the cap holds while it lives
      FileSizeCap limit(cap);
      result = WriteBitmap(path, 320, 200, InitialM0Record());
    }
    EXPECT_EQ(result, OutputResult::kWriteFailed);
    const Bytes file = testsupport::ReadFile(path);
    ASSERT_EQ(file.size(), cap);
    EXPECT_EQ(U32At(file, 2), cap);
    const Bytes full = WrittenBitmap(320, 200, InitialM0Record());
    EXPECT_TRUE(testsupport::SameBytes(file.data() + 6, file.size() - 6, full.data() + 6,
                                       file.size() - 6));
  }
}

TEST_F(BitmapReaderTest, ReadsLayoutsThatOtherProgramsWrite) {
  struct Case {
    BitmapLayout layout;
    std::uint32_t pixel_offset;
  };
  // Offsets follow from header and table: 14 + 40 + 4 * 21 = 138, and 14 + 124 + 4 * 21 = 222. The
  // 7 x 5 case states zero colours used although 256 entries are present.
  const Case cases[] = {
      {{.width = 1, .height = 1, .colour_entries = 1, .colours_used = 1}, 58},
      {{.width = 5, .height = 3, .colour_entries = 16, .colours_used = 16}, 118},
      {{.width = 6, .height = 4, .colour_entries = 21, .colours_used = 21}, 138},
      {{.width = 320, .height = 200}, 1078},
      {{.width = 7, .height = 5, .colours_used = 0}, 1078},
      {{.width = 9, .height = 2, .info_size = 124}, 1162},
      {{.width = 3, .height = 3, .info_size = 124, .colour_entries = 21, .colours_used = 21}, 222},
  };
  for (const Case& c : cases) {
    const BitmapLayout& layout = c.layout;
    SCOPED_TRACE("header " + std::to_string(layout.info_size) + ", " +
                 std::to_string(layout.colour_entries) + " colours, " +
                 std::to_string(layout.width) + " x " + std::to_string(layout.height));
    const Bytes file = MakeBitmap(layout);
    // Checks the test's own builder first, so that a wrong layout isn't taken for a reader
    // failure.
    ASSERT_EQ(U32At(file, 10), c.pixel_offset);
    const BitmapReadResult result = ReadBitmap(file);
    ASSERT_EQ(result.status, BitmapStatus::kRead);
    EXPECT_EQ(picture_.width, layout.width);
    EXPECT_EQ(picture_.height, layout.height);
    const std::size_t width = static_cast<std::size_t>(layout.width);
    for (std::size_t r = 0; r < static_cast<std::size_t>(layout.height); ++r) {
      for (std::size_t col = 0; col < width; ++col) {
        // In memory the rows are top first and packed, so row r starts at r * width with no
        // padding.
        ASSERT_EQ(read_image_.bytes[r * width + col], Pixel(r, col)) << r << ", " << col;
      }
    }
  }
  // A single pixel still takes a four-byte row: 54 + 4 + 4 = 62.
  EXPECT_EQ(MakeBitmap({.width = 1, .height = 1, .colour_entries = 1}).size(), 62u);
}

TEST_F(BitmapReaderTest, AcceptsPicturesWithoutRows) {
  for (const auto& [width, height] : {std::pair{5, 0}, std::pair{0, 0}}) {
    // Without this reset, the height of 0 left by the first case would already satisfy the second.
    picture_.width = 11;
    picture_.height = 13;
    const BitmapReadResult result = ReadBitmap(MakeBitmap({.width = width, .height = height}));
    EXPECT_EQ(result.status, BitmapStatus::kRead);
    EXPECT_EQ(picture_.width, width);
    EXPECT_EQ(picture_.height, height);
  }
}

TEST_F(BitmapReaderTest, ReadsBackWhatTheWriterWrote) {
  struct Shape {
    std::uint16_t width;
    std::uint16_t height;
  };
  for (const Shape shape : {Shape{1, 3}, Shape{2, 2}, Shape{3, 5}, Shape{4, 1}, Shape{5, 7},
                            Shape{320, 200}, Shape{7, 9142}}) {
    SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height));
    // Each shape is cut from the same buffer, so the pixels left by one shape equal the start of
    // the next. Without the refill, a reader that stored nothing could still pass.
    read_image_.bytes.fill(0xEE);
    const BitmapReadResult result = ReadBitmap(WrittenBitmap(shape.width, shape.height));
    ASSERT_EQ(result.status, BitmapStatus::kRead);
    EXPECT_EQ(picture_.width, shape.width);
    EXPECT_EQ(picture_.height, shape.height);
    const std::size_t pixels = std::size_t{shape.width} * shape.height;
    EXPECT_TRUE(
        std::equal(image_.bytes.begin(), image_.bytes.begin() + pixels, read_image_.bytes.begin()));
  }
}

TEST_F(BitmapReaderTest, RefusesFormatsItCannotRead) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  // Each change spoils one thing in a bitmap that is otherwise readable. The last one puts the
  // rows at 53, one byte before the 40-byte info header ends at 54.
  const Case cases[] = {
      {"4 bits per pixel", [](Bytes& f) { PutU16(f, 28, 4); }},
      {"24 bits per pixel", [](Bytes& f) { PutU16(f, 28, 24); }},
      {"RLE8", [](Bytes& f) { PutU32(f, 30, 1); }},
      {"signature", [](Bytes& f) { f[1] = 'A'; }},
      {"12-byte info header", [](Bytes& f) { PutU32(f, 14, 12); }},
      {"rows inside the info header", [](Bytes& f) { PutU32(f, 10, 14 + 39); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = MakeBitmap({.width = 4, .height = 2});
    c.change(file);
    EXPECT_EQ(ReadBitmap(file).status, BitmapStatus::kUnsupportedFormat);
    ExpectPictureUnchanged();
  }
}

TEST_F(BitmapReaderTest, RefusesSizesItCannotHold) {
  // 321 x 1 breaks the width limit with few pixels, and 320 x 201 has 64320 pixels, more than fit.
  // Height alone is not the bar, since 1 x 64000 is read elsewhere. A width of 0 is refused when
  // there is a row, though 0 x 0 is accepted. The last height would pass a check whose product is
  // taken in 32 bits.
  const std::pair<std::int32_t, std::int32_t> sizes[] = {
      {321, 1}, {320, 201}, {4, -2},
      {-1, 1},  {0, 1},     {320, 13421773},  // 320 x height wraps to 64 in 32 bits
  };
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const BitmapReadResult result = ReadBitmap(MakeBitmap({.width = width, .height = height}));
    EXPECT_EQ(result.status, BitmapStatus::kUnsupportedSize);
    // The refused size is still reported, sign included, while picture_ keeps its old values.
    EXPECT_EQ(result.header_width, width);
    EXPECT_EQ(result.header_height, height);
    ExpectPictureUnchanged();
  }
}

TEST_F(BitmapReaderTest, FileCutInItsHeadersIsAReadError) {
  const Bytes whole = MakeBitmap({.width = 5, .height = 4});
  // The cuts fall before the first byte, in the file header, in the info header size, between bit
  // count and compression, in the colour table, and one byte before the rows.
  for (const std::size_t length : {0, 10, 16, 30, 54 + 100, 1077}) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    EXPECT_EQ(ReadBitmap(Bytes(whole.begin(), whole.begin() + length)).status,
              BitmapStatus::kReadError);
    ExpectPictureUnchanged();
  }
}

TEST_F(BitmapReaderTest, FileCutInTheTopRowKeepsTheRowsBelowIt) {
  const Bytes whole = MakeBitmap({.width = 5, .height = 4});
  // The top row is stored last, in 8 bytes. Losing 5 leaves three of its pixels; losing 1 leaves
  // all five pixels but not the full padding. Either way the row counts as unread, and byte 0
  // keeps its fill.
  for (const std::size_t missing : {5, 1}) {  // inside the pixels, inside the padding
    SCOPED_TRACE(std::to_string(missing) + " bytes missing");
    read_image_.bytes.fill(0xEE);
    const BitmapReadResult result = ReadBitmap(Bytes(whole.begin(), whole.end() - missing));
    EXPECT_EQ(result.status, BitmapStatus::kReadError);
    // Once the headers have been read the picture size is set, even though the rows then fail. A
    // cut inside the headers leaves it alone.
    EXPECT_EQ(picture_.width, 5);
    EXPECT_EQ(picture_.height, 4);
    for (std::size_t r = 1; r < 4; ++r) {
      for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(read_image_.bytes[r * 5 + c], Pixel(r, c));
    }
    EXPECT_EQ(read_image_.bytes[0], 0xEE);
  }
}

TEST_F(BitmapReaderTest, FileCutInALaterRowKeepsTheWholeRowsBeforeTheCut) {
  struct Case {
    std::int32_t width, height;
    std::size_t stored_rows;  // whole rows left in the file, bottom row first
    std::size_t extra;        // bytes of the next stored row left after them
  };
  // Rows are taken in loads of many at a time; cuts fall inside and at the end of loads.
  const Case cases[] = {{320, 200, 0, 1},   {320, 200, 50, 319}, {320, 200, 51, 0},
                        {320, 200, 120, 7}, {320, 200, 199, 0},  {7, 400, 300, 3},
                        {1, 2000, 1999, 2}, {200, 320, 101, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                 std::to_string(c.stored_rows) + " rows and " + std::to_string(c.extra));
    const Bytes whole = MakeBitmap({.width = c.width, .height = c.height});
    const auto width = static_cast<std::size_t>(c.width);
    const auto height = static_cast<std::size_t>(c.height);
    // For 7 x 400 with 300 rows and 3 bytes this is 1078 + 300 * 8 + 3 = 3481.
    const std::size_t length = 1078 + c.stored_rows * Padded(width) + c.extra;
    read_image_.bytes.fill(0xEE);
    const BitmapReadResult result = ReadBitmap(Bytes(whole.begin(), whole.begin() + length));
    EXPECT_EQ(result.status, BitmapStatus::kReadError);
    EXPECT_EQ(picture_.width, c.width);
    EXPECT_EQ(picture_.height, c.height);
    for (std::size_t r = 0; r < height; ++r) {
      // The rows in the file are the lowest ones of the picture: with 300 of 400 stored, rows 100
      // to 399 are kept and rows 0 to 99 must still hold the fill. stored_rows is below height in
      // each case, so the subtraction can't wrap.
      const bool kept = r >= height - c.stored_rows;
      for (std::size_t col = 0; col < width; ++col) {
        ASSERT_EQ(read_image_.bytes[r * width + col], kept ? Pixel(r, col) : 0xEE)
            << "row " << r << ", column " << col;
      }
    }
  }
}

TEST_F(BitmapReaderTest, LargePicturesReadWhole) {
  // 317 x 201 combines more than 200 rows with three padding bytes to drop from each; the other
  // three shapes have exactly 64000 pixels and no padding except the one-pixel rows.
  for (const auto& [width, height] : {std::pair{320, 200}, {317, 201}, {1, 64000}, {64, 1000}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const BitmapReadResult result = ReadBitmap(MakeBitmap({.width = width, .height = height}));
    ASSERT_EQ(result.status, BitmapStatus::kRead);
    const auto w = static_cast<std::size_t>(width);
    for (std::size_t r = 0; r < static_cast<std::size_t>(height); ++r) {
      for (std::size_t col = 0; col < w; ++col) {
        ASSERT_EQ(read_image_.bytes[r * w + col], Pixel(r, col)) << "row " << r;
      }
    }
  }
}

// Reads a binary PPM: returns false unless the header is "P6 width height 255".
bool ParsePpm(const Bytes& ppm, int& width, int& height, Bytes& pixels) {
  const std::string text(ppm.begin(), ppm.end());
  std::istringstream in(text);
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> width >> height >> maxval) || magic != "P6" || maxval != 255) return false;
  // Exactly one blank is skipped, because the first pixel bytes may themselves have the value of a
  // blank.
  const std::size_t start = static_cast<std::size_t>(in.tellg()) + 1;  // one blank after maxval
  pixels.assign(ppm.begin() + static_cast<std::ptrdiff_t>(start), ppm.end());
  // The pixel data must have the exact length, three bytes a pixel, so a 3 x 2 picture needs 18.
  return pixels.size() == static_cast<std::size_t>(width * height * 3);
}

TEST_F(BitmapWriterTest, NetpbmReadsTheColoursAndPixels) {
  if (std::system("command -v bmptopnm >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "bmptopnm (package netpbm) is not installed; real-reader check skipped";
  }
  M0Record m0 = InitialM0Record();
  const std::array<std::array<std::uint8_t, 3>, 5> colours = {
      {{63, 0, 0}, {0, 63, 0}, {0, 0, 63}, {10, 20, 30}, {63, 63, 63}}};
  for (std::size_t i = 0; i < colours.size(); ++i) {
    // Colours go to entries 1 to 5, leaving entry 0 as it was, so an index that is off by one
    // shows up as a wrong colour.
    for (std::size_t k = 0; k < 3; ++k) m0.palette[3 * (i + 1) + k] = colours[i][k];
  }
  // With rows of 3 pixels, the top row is 1, 2, 3 and the bottom row 4, 5, 1. The odd width also
  // makes the outside reader skip a padding byte.
  const std::array<std::uint8_t, 6> indexes = {1, 2, 3, 4, 5, 1};  // top row first
  std::copy(indexes.begin(), indexes.end(), image_.bytes.begin());
  const std::string bmp = Path("netpbm.bmp");
  const std::string ppm = Path("netpbm.ppm");
  ASSERT_EQ(WriteBitmap(bmp, 3, 2, m0), OutputResult::kWritten);
  ASSERT_EQ(std::system(("bmptopnm '" + bmp + "' > '" + ppm + "' 2>/dev/null").c_str()), 0);

  int width = 0;
  int height = 0;
  Bytes pixels;
  ASSERT_TRUE(ParsePpm(testsupport::ReadFile(ppm), width, height, pixels));
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  // Components are four times the palette values, now red first: 10, 20, 30 becomes 40, 80, 120,
  // which is 28 50 78. The top row comes first again, since PPM stores rows from the top.
  EXPECT_EQ(pixels, Hex("FC 00 00  00 FC 00  00 00 FC"
                        "28 50 78  FC FC FC  FC 00 00"));
}

}  // namespace

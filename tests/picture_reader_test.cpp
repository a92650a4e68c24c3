#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "codec/picture_reader.h"
#include "exchange/picture_file.h"
#include "test_support.h"

namespace {

using namespace mapkit;
using testsupport::Bytes;
using testsupport::Chunk;
using testsupport::Concat;
using testsupport::Hex;
using testsupport::SameBytes;
using testsupport::PackCodes;
using testsupport::PixelChunk;

// One run's reader state, with an image that starts out filled with 0xEE so that
// untouched bytes show.
struct Reader {
  // Reader, image and picture outlive a single Read, so a test can read twice through one object
  // and see what carries over from the first file.
  std::unique_ptr<PictureReader> reader = std::make_unique<PictureReader>();
  std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
  PictureState picture;

  Reader() { image->bytes.fill(0xEE); }

  ReadResult Read(const Bytes& file, std::uint16_t mode = kDecodePixels) {
    return ReadPictureMemory(file.data(), file.size(), *image, mode, *reader, picture);
  }
  // Takes the size from the last read, so a refused or empty picture gives no bytes at all. Call
  // it after Read.
  Bytes Pixels() const {
    return Bytes(image->bytes.begin(), image->bytes.begin() + picture.width * picture.height);
  }
};

// Every stream byte as one literal code.
std::vector<std::uint16_t> Literals(const Bytes& stream) {
  // Codes 0 to 255 stand for themselves, so the code stream spells out the run-length bytes
  // without naming a dictionary entry.
  return std::vector<std::uint16_t>(stream.begin(), stream.end());
}

Bytes Repeat(std::size_t count, std::uint8_t value) {
  // Parentheses matter here: braces would ask for a list of two elements instead of count copies.
  return Bytes(count, value);
}

TEST(PictureReader, HandCodedFilesDecodeExactly) {
  struct Case {
    const char* file;
    std::uint16_t width, height;
    Bytes pixels;
  };
  // In the first file the length 09 00 counts five header bytes (width, height, code width 0B) and
  // four stream bytes. 01 20 11 00 holds the 9-bit codes 01, 90 and 04, a run of four. The third
  // file holds 41, 42, 257, 259, 42, where 259 is the string that is still being made when its
  // code arrives.
  const Case cases[] = {
      {"58 30 09 00 04 00 01 00 0B 01 20 11 00", 4, 1, Hex("01 01 01 01")},
      {"58 30 0E 00 08 00 02 00 0B 05 20 19 80 04 E0 00 A4 04", 8, 2,
       Hex("05 05 05 05 05 05 90 07 07 07 07 07 07 07 07 07")},
      {"58 30 0B 00 08 00 01 00 0B 41 84 04 1C 28 04", 8, 1, Hex("41 42 41 42 41 42 41 42")},
      // Writer examples: 0x90 runs, a string across the row end, bits ending on a byte.
      {"58 30 0B 00 02 00 02 00 0B 90 00 04 2C 50 00", 2, 2, Hex("90 90 05 05")},
      {"58 30 0B 00 04 00 02 00 0B 01 04 04 1C 28 00", 4, 2, Hex("01 02 01 02 01 02 01 02")},
      {"58 30 0E 00 08 00 01 00 0B 01 04 0C 20 50 C0 C0 01 04", 8, 1,
       Hex("01 02 03 04 05 06 07 08")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Reader r;
    ASSERT_EQ(r.Read(Hex(c.file)), ReadResult::kRead);
    EXPECT_EQ(r.picture.width, c.width);
    EXPECT_EQ(r.picture.height, c.height);
    EXPECT_EQ(r.Pixels(), c.pixels);
    // The first byte past the picture must keep its fill, which shows that a run or string does
    // not spill over the last pixel.
    EXPECT_EQ(r.image->bytes[c.width * c.height], 0xEE);
  }
}

TEST(PictureReader, RunLengthLayer) {
  struct Case {
    const char* name;
    Bytes stream;
    std::uint16_t width, height;
    Bytes pixels;
  };
  // The count includes the byte already written, so 90 n adds n - 1 copies: 07 90 03 gives three
  // 07s. Count 1 adds 256 instead of none. In the 3 x 3 case the stream gives seven pixels, and
  // the last two come from zero bits after its end.
  const Case cases[] = {
      {"count 1 repeats 256 times", Hex("07 90 01"), 257, 1, Repeat(257, 0x07)},
      {"count 2", Hex("07 90 02 01"), 3, 1, Hex("07 07 01")},
      {"count 3", Hex("07 90 03"), 3, 1, Hex("07 07 07")},
      {"count 0 is a literal 0x90", Hex("07 90 00 01"), 3, 1, Hex("07 90 01")},
      {"run byte starts at 0", Hex("90 03 05"), 3, 1, Hex("00 00 05")},
      {"escaped 0x90 becomes the run byte", Hex("90 00 90 05"), 5, 1, Repeat(5, 0x90)},
      {"run across rows", Hex("01 90 06 02"), 3, 3, Hex("01 01 01 01 01 01 02 00 00")},
      {"count 1 across rows", Hex("03 90 01"), 257, 1, Repeat(257, 0x03)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    ASSERT_EQ(r.Read(PixelChunk(c.width, c.height, PackCodes(Literals(c.stream)))),
              ReadResult::kRead);
    EXPECT_EQ(r.Pixels(), c.pixels);
  }
}

TEST(PictureReader, CodeWidthsAndBlockLengthsFollowMaxCodeWidth) {
  // 4,000 literal codes pass several block ends for every width; a width or reset taken at
  // the wrong code would garble everything after it.
  std::mt19937 random(7);
  Bytes stream(4000);
  for (auto& b : stream) {
    // The remainder leaves 0 to 254, and 0x90 is moved to 0x91 because it would start an escape.
    // Each stream byte is then exactly one pixel, and 4,000 of them fill 200 x 20.
    b = static_cast<std::uint8_t>(random() % 255);
    if (b == 0x90) b = 0x91;
  }
  for (unsigned width : {0u, 5u, 8u, 9u, 10u, 11u, 12u, 255u}) {
    SCOPED_TRACE(width);
    Reader r;
    // The same number goes to the packing helper and into the header byte, so both sides must
    // derive the same block length from it, also for 0, 5, 8 and 255.
    const Bytes file =
        PixelChunk(200, 20, PackCodes(Literals(stream), width), static_cast<std::uint8_t>(width));
    ASSERT_EQ(r.Read(file), ReadResult::kRead);
    EXPECT_EQ(r.Pixels(), stream);
  }
}

TEST(PictureReader, DictionaryStartsAgainAtEachBlock) {
  // Width 9: a block is 256 codes. Code 2 of the second block may be 257, the string that
  // its code 1 is making: 42 42, not what 257 meant in the first block (41 41).
  std::vector<std::uint16_t> codes(256, 0x41);
  codes.push_back(0x42);
  codes.push_back(257);
  Reader r;
  // The 259 pixels are 256 from the first block, one from 0x42 and two from 257. A table kept from
  // the first block would end the picture in 42 41 41.
  ASSERT_EQ(r.Read(PixelChunk(259, 1, PackCodes(codes, 9), 9)), ReadResult::kRead);
  Bytes expected = Repeat(256, 0x41);
  expected.insert(expected.end(), {0x42, 0x42, 0x42});
  EXPECT_EQ(r.Pixels(), expected);
}

TEST(PictureReader, StringsGoOnAcrossRowEnds) {
  // 41 42 257 259: the string of 259 (41 42 41) starts in row 0 and ends in row 1.
  Reader r;
  ASSERT_EQ(r.Read(PixelChunk(4, 2, PackCodes({0x41, 0x42, 257, 259}))), ReadResult::kRead);
  // The four codes give 1 + 1 + 2 + 3 = 7 pixels; the eighth comes from the zero bits after the
  // stream.
  EXPECT_EQ(r.Pixels(), Hex("41 42 41 42 41 42 41 00"));
}

TEST(PictureReader, DamagedStreams) {
  {
    SCOPED_TRACE("a first code of 300 gives 00 00");
    Reader r;
    ASSERT_EQ(r.Read(PixelChunk(3, 1, PackCodes({300, 0x41}))), ReadResult::kRead);
    // The third pixel shows that the reader stays in step after the bad code and takes 0x41 as
    // usual.
    EXPECT_EQ(r.Pixels(), Hex("00 00 41"));
  }
  {
    SCOPED_TRACE("a stream cut short is completed from zero bits");
    Reader r;
    // Three 9-bit codes make 27 bits in four bytes. Dropping the last byte leaves 24, which cuts
    // three high bits off code 05. Those bits are 0 anyway, so the run of five comes out whole and
    // zero codes fill the rest.
    const Bytes stream = PackCodes({0x41, 0x90, 0x05});
    ASSERT_EQ(r.Read(PixelChunk(320, 200, Bytes(stream.begin(), stream.end() - 1))),
              ReadResult::kRead);
    Bytes expected = Repeat(64000, 0x00);
    std::fill(expected.begin(), expected.begin() + 5, 0x41);
    EXPECT_EQ(r.Pixels(), expected);
  }
  {
    SCOPED_TRACE("a prefix chain that loops through entry 256 stays within the stack");
    // Block 1 (width 9) ends on code 257; block 2 opens with 256, which fills entry 256
    // with prefix 257, and its next code fills 257 with prefix 256: a loop.
    std::vector<std::uint16_t> codes(255, 0x41);
    // The first 257 is the 256th code and closes block 1. Then 256 and 0x42 build the loop, and
    // the next two 257s have to expand it.
    codes.insert(codes.end(), {257, 256, 0x42, 257, 257, 0x43});
    Reader r;
    ASSERT_EQ(r.Read(PixelChunk(320, 200, PackCodes(codes, 9), 9)), ReadResult::kRead);
    // No pixel values are pinned for the loop; what counts is that the read ends and still reports
    // the picture.
    EXPECT_EQ(r.picture.width, 320);
  }
}

TEST(PictureReader, NibblePacking) {
  // Bit 0 of the second tag byte chooses X1; the high half of an odd row's last byte drops.
  const Bytes stream = PackCodes(Literals(Hex("21 43 65 87 A9 CB")));
  // Both tags have bit 0 set, so each byte holds two pixels, low half first. A row of five takes
  // three bytes and the next row starts on a fresh one: 65 gives 05 and its 6 is dropped, then 87
  // gives 07 08.
  for (std::uint8_t tag : {std::uint8_t{'1'}, std::uint8_t{0x33}}) {
    Reader r;
    ASSERT_EQ(r.Read(PixelChunk(5, 2, stream, 11, tag)), ReadResult::kRead);
    EXPECT_EQ(r.Pixels(), Hex("01 02 03 04 05 07 08 09 0A 0B"));
  }
  Reader r;
  // With bit 0 clear the same six bytes are six whole pixels.
  ASSERT_EQ(r.Read(PixelChunk(3, 2, stream, 11, 0x32)), ReadResult::kRead);
  EXPECT_EQ(r.Pixels(), Hex("21 43 65 87 A9 CB"));
}

TEST(PictureReader, EveryByte0x90AsTheWriterCodesIt) {
  // 64,000 pairs 90 00, greedily coded: strings grow to hundreds of bytes and cross rows.
  Bytes stream;
  for (int i = 0; i < 64000; ++i) stream.insert(stream.end(), {0x90, 0x00});
  std::vector<std::uint16_t> codes;
  {
    // A small greedy coder over (prefix code, byte) for the fixture only.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> table;
    auto find = [&](std::uint16_t prefix, std::uint8_t byte) -> int {
      for (const auto& [key, code] : table) {
        if (key == (std::uint32_t{prefix} << 8 | byte)) return code;
      }
      return -1;
    };
    std::uint16_t current = stream[0];
    std::uint16_t next = 257;
    for (std::size_t i = 1; i < stream.size(); ++i) {
      const int found = find(current, stream[i]);
      if (found >= 0) {
        current = static_cast<std::uint16_t>(found);
        continue;
      }
      codes.push_back(current);
      table.push_back({std::uint32_t{current} << 8 | stream[i], next++});
      current = stream[i];
      if (next == 2049) {
        table.clear();
        next = 257;
      }
    }
    codes.push_back(current);
  }
  Reader r;
  ASSERT_EQ(r.Read(PixelChunk(320, 200, PackCodes(codes))), ReadResult::kRead);
  EXPECT_TRUE(SameBytes(r.Pixels(), Repeat(64000, 0x90)));
}

TEST(PictureReader, Chunks) {
  const Bytes e0_content = Repeat(258, 0xE1);
  // The content is two index bytes, first and last, followed by 768 palette bytes, so palette[767]
  // is content byte 769.
  Bytes m0_content = Repeat(770, 0x21);
  m0_content[0] = 16;
  m0_content[1] = 31;
  const Bytes e0 = Chunk("E0", e0_content);
  const Bytes m0 = Chunk("M0", m0_content);
  const Bytes pixels = PixelChunk(4, 1, Hex("01 20 11 00"));

  for (const Bytes& file : {Concat({e0, m0, pixels}), Concat({m0, e0, pixels})}) {
    Reader r;
    ASSERT_EQ(r.Read(file), ReadResult::kRead);
    EXPECT_EQ(r.picture.e0.length, 258);
    EXPECT_EQ(r.picture.e0.content[257], 0xE1);
    EXPECT_EQ(r.picture.m0.length, 770);
    EXPECT_EQ(r.picture.m0.first_index, 16);
    EXPECT_EQ(r.picture.m0.last_index, 31);
    EXPECT_EQ(r.picture.m0.palette[767], 0x21);
    EXPECT_EQ(r.Pixels(), Hex("01 01 01 01"));
  }
  {
    SCOPED_TRACE("empty file");
    Reader r;
    // A stale width shows that even an empty file resets the size.
    r.picture.width = 9;
    ASSERT_EQ(r.Read(Bytes{}), ReadResult::kRead);
    EXPECT_EQ(r.picture.width, 0);
    EXPECT_EQ(r.picture.height, 0);
    EXPECT_FALSE(IsPresent(r.picture.e0));
    EXPECT_FALSE(IsPresent(r.picture.m0));
    EXPECT_EQ(r.image->bytes[0], 0xEE);
  }
  {
    SCOPED_TRACE("chunks alone, the later chunk of a kind replacing the earlier");
    Reader r;
    ASSERT_EQ(r.Read(Concat({e0, Chunk("E0", Repeat(258, 0xE2)), m0})), ReadResult::kRead);
    EXPECT_EQ(r.picture.e0.content[0], 0xE2);
    EXPECT_TRUE(IsPresent(r.picture.m0));
    EXPECT_EQ(r.picture.width, 0);
  }
  {
    SCOPED_TRACE("a short E0 chunk keeps the rest of the record");
    Reader r;
    ASSERT_EQ(r.Read(e0), ReadResult::kRead);
    // The second read uses the same record: its length becomes 10, but the bytes from 10 on still
    // hold 0xE1 from the first file.
    ASSERT_EQ(r.Read(Concat({Chunk("E0", Repeat(10, 0x55)), pixels})), ReadResult::kRead);
    EXPECT_EQ(r.picture.e0.length, 10);
    EXPECT_EQ(r.picture.e0.content[9], 0x55);
    EXPECT_EQ(r.picture.e0.content[10], 0xE1);
    EXPECT_EQ(r.Pixels(), Hex("01 01 01 01"));
  }
  {
    SCOPED_TRACE("an oversized chunk is read past to the next chunk");
    Reader r;
    ASSERT_EQ(r.Read(Concat({Chunk("E0", Repeat(300, 0x66)), m0, pixels})), ReadResult::kRead);
    // The length is the one the chunk declares, 300, although 258 bytes are its normal content. Do
    // not use it as a bound for content without a check.
    EXPECT_EQ(r.picture.e0.length, 300);
    EXPECT_EQ(r.picture.e0.content[257], 0x66);
    EXPECT_EQ(r.picture.m0.first_index, 16);
    EXPECT_EQ(r.Pixels(), Hex("01 01 01 01"));
  }
  {
    SCOPED_TRACE("an unknown tag ends the chunks");
    Reader r;
    ASSERT_EQ(r.Read(Concat({Chunk("Q0", Repeat(4, 0)), pixels})), ReadResult::kRead);
    EXPECT_EQ(r.picture.width, 0);
    EXPECT_EQ(r.image->bytes[0], 0xEE);
  }
  {
    SCOPED_TRACE("chunks-only mode on a full file");
    Reader r;
    ASSERT_EQ(r.Read(Concat({e0, pixels}), 0), ReadResult::kRead);
    EXPECT_TRUE(IsPresent(r.picture.e0));
    // Mode 0 still reads the size from the pixel header; it just leaves the image alone.
    EXPECT_EQ(r.picture.width, 4);
    EXPECT_EQ(r.picture.height, 1);
    EXPECT_EQ(r.image->bytes[0], 0xEE);
  }
  {
    SCOPED_TRACE("height 0 decodes nothing");
    Reader r;
    ASSERT_EQ(r.Read(PixelChunk(320, 0, Hex("01 20 11 00"))), ReadResult::kRead);
    EXPECT_EQ(r.picture.width, 320);
    EXPECT_EQ(r.image->bytes[0], 0xEE);
  }
}

TEST(PictureReader, PicturesThatDoNotFitAreRefusedInDecodeModeOnly) {
  struct Size {
    std::uint16_t width, height;
  };
  // Each side has its own limit: 321 x 1 is few pixels but too wide. The product of the last size
  // is beyond a signed 32-bit int.
  for (Size size : {Size{321, 1}, Size{320, 201}, Size{0, 1}, Size{65535, 65535}}) {
    SCOPED_TRACE(size.width);
    const Bytes file = Concat(
        {Chunk("M0", Repeat(770, 1)), PixelChunk(size.width, size.height, Repeat(64, 0x41))});
    Reader r;
    ASSERT_EQ(r.Read(file), ReadResult::kUnsupportedSize);
    EXPECT_EQ(r.picture.width, 0);
    EXPECT_EQ(r.picture.height, 0);
    // The refused size stays readable in the reader's header fields while the picture itself
    // reports 0 x 0. The M0 chunk read before it is kept.
    EXPECT_EQ(r.reader->header_width, size.width);
    EXPECT_EQ(r.reader->header_height, size.height);
    EXPECT_TRUE(IsPresent(r.picture.m0));
    EXPECT_EQ(r.image->bytes[0], 0xEE);

    Reader chunks_only;
    ASSERT_EQ(chunks_only.Read(file, 0), ReadResult::kRead);
    EXPECT_EQ(chunks_only.picture.width, size.width);
  }
}

TEST(PictureReader, FilesThatCannotBeOpenedChangeNothing) {
  Reader r;
  r.picture.width = 7;
  r.picture.e0.length = 258;
  const std::string dir = testsupport::MakeScratchDir();
  // The second path is the folder itself, which must count as a file that cannot be opened.
  for (const std::string& path : {dir + "/missing.MAP", dir}) {
    EXPECT_EQ(ReadPictureFile(path.c_str(), *r.image, kDecodePixels, *r.reader, r.picture),
              ReadResult::kCannotOpen);
    EXPECT_EQ(r.picture.width, 7);
    EXPECT_EQ(r.picture.e0.length, 258);
  }
  const std::string file = dir + "/pic.MAP";
  testsupport::WriteFile(file, Hex("58 30 09 00 04 00 01 00 0B 01 20 11 00"));
  ASSERT_EQ(ReadPictureFile(file.c_str(), *r.image, kDecodePixels, *r.reader, r.picture),
            ReadResult::kRead);
  EXPECT_EQ(r.Pixels(), Hex("01 01 01 01"));
}

// A file and the same bytes in memory are one input: the same pixels, and "cut short"
// exactly when the picture needs bytes past the end, for every length of a file whose
// codes end in its last byte, also past the first input block.
TEST(PictureReader, FilesAndMemoryReadAlikeAndAreCutShortAlike) {
  Bytes stream;
  for (int i = 0; i < 700; ++i) stream.push_back(static_cast<std::uint8_t>(i % 89));
  const Bytes whole =
      Concat({Chunk("E0", Bytes(258, 0x45)), PixelChunk(70, 10, PackCodes(Literals(stream)))});
  const std::string path = testsupport::MakeScratchDir() + "/pic.MAP";
  for (std::size_t size : {whole.size(), whole.size() - 1, std::size_t{700}, std::size_t{270},
                           std::size_t{265}, std::size_t{100}}) {
    SCOPED_TRACE(size);
    const Bytes file(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    testsupport::WriteFile(path, file);
    Reader from_file;
    Reader from_memory;
    ASSERT_EQ(ReadPictureFile(path.c_str(), *from_file.image, kDecodePixels, *from_file.reader,
                              from_file.picture),
              ReadResult::kRead);
    ASSERT_EQ(from_memory.Read(file), ReadResult::kRead);
    EXPECT_EQ(from_file.Pixels(), from_memory.Pixels());
    EXPECT_EQ(from_file.reader->input.cut_short, size != whole.size());
    EXPECT_EQ(from_memory.reader->input.cut_short, size != whole.size());
  }
}

}  // namespace

namespace {

// A regular file whose reads fail (EIO) is not a short file: the result says so, in both
// modes, instead of a picture made up of zero bytes.
TEST(PictureReader, FailedReadsAreReported) {
  // On Linux this file opens, but reading at offset 0 fails because nothing is mapped at that
  // address.
  const char* unreadable = "/proc/self/mem";
  for (std::uint16_t mode : {std::uint16_t{0}, kDecodePixels}) {
    SCOPED_TRACE(mode);
    Reader r;
    EXPECT_EQ(ReadPictureFile(unreadable, *r.image, mode, *r.reader, r.picture),
              ReadResult::kReadError);
    const std::string file = testsupport::MakeScratchDir() + "/pic.MAP";
    testsupport::WriteFile(file, Hex("58 30 09 00 04 00 01 00 0B 01 20 11 00"));
    // The same reader then takes a good file, so the error must not stick to its state.
    ASSERT_EQ(ReadPictureFile(file.c_str(), *r.image, mode, *r.reader, r.picture),
              ReadResult::kRead);
  }
}

}  // namespace

// The fast picture reader against the straightforward reference reader (tests/reference):
// conforming and damaged streams alike must give the same pixels, byte for byte, and the
// same state carried into the next file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "codec/picture_writer_internal.h"
#include "exchange/picture_file.h"
#include "reference/reference_picture_reader.h"
#include "test_support.h"

namespace {

using namespace mapkit;
using testsupport::Bytes;
using testsupport::Concat;
using testsupport::Hex;
using testsupport::PackCodes;
using testsupport::PixelChunk;

// Both readers with their own image and picture state; they live for a sequence of files,
// as the reader's state does in a run.
struct ReaderPair {
  std::unique_ptr<PictureReader> fast = std::make_unique<PictureReader>();
  std::unique_ptr<reference::ReferenceReader> slow = std::make_unique<reference::ReferenceReader>();
  std::unique_ptr<ImageBuffer> fast_image = std::make_unique<ImageBuffer>();
  std::unique_ptr<ImageBuffer> slow_image = std::make_unique<ImageBuffer>();
  PictureState fast_picture;
  PictureState slow_picture;

  ReaderPair() {
    fast_image->bytes.fill(0xEE);
    slow_image->bytes.fill(0xEE);
  }

  // Reads file with both; true when results, sizes, records and the whole image agree.
  ::testing::AssertionResult Agree(const Bytes& file, std::uint16_t mode = kDecodePixels) {
    const ReadResult a =
        ReadPictureMemory(file.data(), file.size(), *fast_image, mode, *fast, fast_picture);
    const ReadResult b = reference::ReadPictureMemory(file.data(), file.size(), *slow_image, mode,
                                                      *slow, slow_picture);
    if (a != b) return ::testing::AssertionFailure() << "results differ";
    if (fast_picture.width != slow_picture.width || fast_picture.height != slow_picture.height) {
      return ::testing::AssertionFailure() << "sizes differ";
    }
    // The state left for the next file: the codes read, the string and the run under way.
    const DecoderState& f = fast->decoder;
    const reference::DecoderState& r = slow->decoder;
    if (f.lzw.previous_code != r.previous_code || f.lzw.next_number != r.next_number ||
        f.first_byte != r.first_byte || f.run_count != r.run_count || f.run_byte != r.run_byte) {
      return ::testing::AssertionFailure()
             << "state left differs: previous code " << f.lzw.previous_code << " against "
             << r.previous_code << ", next number " << f.lzw.next_number << " against "
             << r.next_number;
    }
    if (std::memcmp(&fast_picture.m0, &slow_picture.m0, sizeof fast_picture.m0) != 0 ||
        std::memcmp(&fast_picture.e0, &slow_picture.e0, sizeof fast_picture.e0) != 0) {
      return ::testing::AssertionFailure() << "records differ";
    }
    for (std::size_t i = 0; i < kImageBufferSize; ++i) {
      if (fast_image->bytes[i] != slow_image->bytes[i]) {
        return ::testing::AssertionFailure()
               << "pixel " << i << " differs: " << int{fast_image->bytes[i]} << " against "
               << int{slow_image->bytes[i]} << " (" << fast_picture.width << " x "
               << fast_picture.height << ")";
      }
    }
    return ::testing::AssertionSuccess();
  }
};

Bytes ReadBack(const std::string& path) {
  return testsupport::ReadFile(path);
}

// Pictures as the writer codes them, in shapes that cut strings and runs at row ends.
TEST(ReaderDifferential, ConformingStreamsFromTheWriter) {
  const std::string dir = testsupport::MakeScratchDir();
  const std::string path = dir + "/picture.map";
  std::mt19937 random(7);
  auto image = std::make_unique<ImageBuffer>();
  struct Shape {
    std::uint16_t width, height;
  };
  const Shape shapes[] = {{320, 200}, {1, 1}, {7, 13}, {320, 1}, {1, 320}, {199, 321}};
  ReaderPair pair;
  for (int kind = 0; kind < 8; ++kind) {
    for (const Shape shape : shapes) {
      unsigned stretch_left = 0;  // kind 7: pixels left in the current stretch
      bool escapes = false;       // kind 7: the current stretch is of 0x90s
      for (std::size_t i = 0; i < kImageBufferSize; ++i) {
        std::uint8_t b = 0;
        switch (kind) {
          case 0:
            b = static_cast<std::uint8_t>(random());
            break;
          case 1:
            b = static_cast<std::uint8_t>(random() & 0x03);
            break;
          case 2:
            b = 0x90;
            break;
          case 3:
            b = static_cast<std::uint8_t>(i % 5 * 40);
            break;
          case 4:
            b = static_cast<std::uint8_t>(i / 300);
            break;
          case 5:
            b = random() % 8 == 0 ? 0x90 : static_cast<std::uint8_t>(random() % 3);
            break;
          case 6:
            b = static_cast<std::uint8_t>(random() % 97 < 90 ? 0x21 : random());
            break;
          default:
            // Stretches of 0x90s of every length up to 40 (their 90 00 pairs start and end
            // at every offset of the strings and rows), between a few other pixels.
            if (stretch_left == 0) {
              escapes = !escapes;
              stretch_left = escapes ? 1 + random() % 40 : 1 + random() % 5;
            }
            --stretch_left;
            b = escapes ? 0x90 : static_cast<std::uint8_t>(random() % 3);
            break;
        }
        image->bytes[i] = b;
      }
      PictureState picture;
      picture.width = shape.width;
      picture.height = shape.height;
      picture.m0.length = 0;
      ASSERT_EQ(WritePictureFile(path.c_str(), *image, picture), 1);
      SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(shape.width) + " x " +
                   std::to_string(shape.height));
      EXPECT_TRUE(pair.Agree(ReadBack(path)));
    }
  }
}

// Damaged streams: codes anywhere up to the widest, codes above the next number, chains
// through entry 256 that loop, odd max code widths, X1 packing, streams cut short. Each
// file is read after the last by the same readers, so that the previous code and first
// byte carried between files are compared too.
TEST(ReaderDifferential, DamagedAndRandomStreams) {
  std::mt19937 random(11);
  ReaderPair pair;
  for (int round = 0; round < 600; ++round) {
    const unsigned style = round % 6;
    const auto max_code_width =
        static_cast<std::uint8_t>(round % 5 == 0 ? random() % 16 : 9 + random() % 3);
    const unsigned width_bits = max_code_width < 9 ? 9 : max_code_width > 11 ? 11 : max_code_width;
    std::vector<std::uint16_t> codes(200 + random() % 6000);
    for (std::uint16_t& code : codes) {
      switch (style) {
        case 0:  // anything the width allows
          code = static_cast<std::uint16_t>(random() & ((1u << width_bits) - 1));
          break;
        case 1:  // always above the next number: ever longer strings of the previous code
          code = 2047;
          break;
        case 2:  // mostly the escape and short strings, some far codes
          code = static_cast<std::uint16_t>(random() % 4 == 0 ? 0x90 : random() % 300);
          break;
        case 3:  // entry 256 itself, often
          code = static_cast<std::uint16_t>(random() % 3 == 0 ? 256 : random() % 600);
          break;
        case 4:  // mixed: above the next number half of the time
          code = static_cast<std::uint16_t>(random() % 2 == 0 ? 2047 : random() % 400);
          break;
        default:  // small alphabet, long strings
          code = static_cast<std::uint16_t>(random() % 5 == 0 ? random() % 2048 : random() % 4);
          break;
      }
    }
    Bytes stream;
    if (round % 7 == 3) {
      stream.resize(random() % 9000);  // raw random bytes
      for (std::uint8_t& b : stream) b = static_cast<std::uint8_t>(random());
    } else {
      stream = PackCodes(codes, width_bits);
      if (round % 4 == 1) stream.resize(random() % (stream.size() + 1));  // cut short
    }
    const auto width = static_cast<std::uint16_t>(1 + random() % 320);
    const auto height = static_cast<std::uint16_t>(random() % (64000 / width + 1));
    const std::uint8_t packing = round % 3 == 2 ? '1' : '0';
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(pair.Agree(PixelChunk(width, height, stream, max_code_width, packing)));
    if (round % 50 == 0) {
      ASSERT_TRUE(pair.Agree(PixelChunk(width, height, stream, max_code_width, packing), 0));
    }
  }
}

// Streams of codes that each name a byte or an entry already made (and now and then the
// next one), in blocks of every width: the strings hold escape pairs of every run length,
// pairs cut between codes, runs that reach past the end of the picture, and blocks that end
// and start again within long strings.
TEST(ReaderDifferential, CodesOfMadeEntriesWithRunsOfEveryLength) {
  std::mt19937 random(13);
  ReaderPair pair;
  for (int round = 0; round < 120; ++round) {
    const auto max_code_width = static_cast<std::uint8_t>(9 + round % 3);
    const unsigned block_length = max_code_width == 11 ? 1792 : max_code_width == 10 ? 768 : 256;
    std::vector<std::uint16_t> codes(500 + random() % 9000);
    unsigned k = 0;
    for (std::uint16_t& code : codes) {
      k = k % block_length + 1;
      const unsigned next = 255 + k;  // the next number when the k-th code of a block is read
      const unsigned pick = random() % 20;
      if (pick < 3) {
        code = 0x90;
      } else if (pick < 6) {
        code = static_cast<std::uint16_t>(random() % 6);  // short runs and the 0x90 0x00 pair
      } else if (pick < 8) {
        code = static_cast<std::uint16_t>(random() & 0xFF);  // any run length
      } else if (pick < 14 || next <= 256) {
        code = static_cast<std::uint16_t>(random() % next);
      } else if (pick < 19) {
        code = static_cast<std::uint16_t>(next - 1 - random() % std::min(next - 256, 8u));
      } else {
        code = static_cast<std::uint16_t>(next);
      }
    }
    const Bytes stream = PackCodes(codes, max_code_width);
    const std::uint16_t widths[] = {320, 320, 255, 17, 16, 3};
    const std::uint16_t width = widths[round % 6];
    const auto height = static_cast<std::uint16_t>(1 + random() % (64000 / width));
    const std::uint8_t packing = round % 5 == 4 ? '1' : '0';
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(pair.Agree(PixelChunk(width, height, stream, max_code_width, packing)));
  }
}

// One stream of strings full of escape pairs and runs, read as pictures of every size up to
// 320 pixels and then of whole rows: the picture ends within a run, within a string, on an
// escape cut from its count, at every offset of the 16-byte steps, and the codes read and
// the state left must be the plain reader's.
TEST(ReaderDifferential, PicturesEndingAtEveryPixel) {
  std::mt19937 random(17);
  std::vector<std::uint16_t> codes;
  unsigned next = 256;
  for (int k = 0; k < 3000; ++k) {
    const unsigned pick = random() % 10;
    std::uint16_t code;
    if (pick < 2 || next == 256) {
      code = 0x90;
    } else if (pick < 4) {
      code = static_cast<std::uint16_t>(random() % 12);  // 90 00, short runs, a 256-run
    } else if (pick < 5) {
      code = static_cast<std::uint16_t>(next);  // the entry in the making
    } else {
      code = static_cast<std::uint16_t>(256 + 1 + random() % (next - 256));
    }
    codes.push_back(code);
    next = next == 2047 ? 256 : next + 1;
  }
  const Bytes stream = PackCodes(codes);
  ReaderPair pair;
  for (std::uint16_t width = 1; width <= 320; ++width) {
    SCOPED_TRACE("width " + std::to_string(width));
    ASSERT_TRUE(pair.Agree(PixelChunk(width, 1, stream)));
  }
  for (std::uint16_t height = 2; height <= 200; height += 3) {
    SCOPED_TRACE("height " + std::to_string(height));
    ASSERT_TRUE(pair.Agree(PixelChunk(320, height, stream)));
  }
}

// Pictures of a repeated tile that holds runs and stretches of 0x90s, as the writer codes
// them: their strings grow long and hold escape pairs and runs at every offset, right up to
// the picture's last code. A whole file must read without a byte missing, and the same file
// less its last byte must not; the state left is the plain reader's. The same codes read as
// X1 (two pixels a byte) must unpack every escaped 0x90 of those long strings.
TEST(ReaderDifferential, TiledPicturesWithRunsEndWhereTheirCodesDo) {
  struct Tile {
    std::uint8_t first_run;   // pixels 0x01
    std::uint8_t escapes;     // pixels 0x90
    std::uint8_t second_run;  // pixels 0x02
    std::uint8_t plain;       // pixels 3, 4, 5, ...
  };
  const Tile tiles[] = {
      {.first_run = 5, .escapes = 0, .second_run = 0, .plain = 1},
      {.first_run = 4, .escapes = 1, .second_run = 6, .plain = 0},
      {.first_run = 9, .escapes = 3, .second_run = 0, .plain = 7},
      {.first_run = 0, .escapes = 12, .second_run = 5, .plain = 0},
      {.first_run = 0, .escapes = 20, .second_run = 4, .plain = 2},
      {.first_run = 40, .escapes = 2, .second_run = 30, .plain = 3},
      {.first_run = 1, .escapes = 17, .second_run = 1, .plain = 0},
      {.first_run = 0, .escapes = 9, .second_run = 0, .plain = 0},
  };
  struct Shape {
    std::uint16_t width, height;
  };
  const Shape shapes[] = {{320, 200}, {320, 57}, {301, 3}, {97, 1}, {160, 31}};
  const std::string path = testsupport::MakeScratchDir() + "/tiled.map";
  auto image = std::make_unique<ImageBuffer>();
  ReaderPair pair;
  for (const Tile& tile : tiles) {
    Bytes unit(tile.first_run, 0x01);
    unit.insert(unit.end(), tile.escapes, 0x90);
    unit.insert(unit.end(), tile.second_run, 0x02);
    for (std::uint8_t i = 0; i < tile.plain; ++i) unit.push_back(static_cast<std::uint8_t>(3 + i));
    for (std::size_t i = 0; i < kImageBufferSize; ++i) image->bytes[i] = unit[i % unit.size()];
    for (const Shape shape : shapes) {
      PictureState picture;
      picture.width = shape.width;
      picture.height = shape.height;
      ASSERT_EQ(WritePictureFile(path.c_str(), *image, picture), 1);
      Bytes file = ReadBack(path);
      SCOPED_TRACE("tile of " + std::to_string(unit.size()) + ", " + std::to_string(shape.width) +
                   " x " + std::to_string(shape.height));
      ASSERT_TRUE(pair.Agree(file));
      EXPECT_FALSE(pair.fast->input.cut_short);
      EXPECT_TRUE(std::equal(image->bytes.begin(),
                             image->bytes.begin() + std::size_t{shape.width} * shape.height,
                             pair.fast_image->bytes.begin()));
      file.pop_back();
      ASSERT_TRUE(pair.Agree(file));
      EXPECT_TRUE(pair.fast->input.cut_short);
      file[1] = '1';
      ASSERT_TRUE(pair.Agree(file));
    }
  }
}

// The writer's LZW layer alone over a run-length stream of any bytes (the writer itself
// never escapes a run of 0x90s, nor runs shorter than four): a whole X0 file.
Bytes CodeStream(const Bytes& stream, std::uint16_t width, std::uint16_t height) {
  auto state = std::make_unique<EncoderState>();
  MemoryFile memory;
  Bytes file(stream.size() * 2 + 64);
  memory.target = file.data();
  memory.capacity = file.size();
  PictureState picture;
  picture.width = width;
  picture.height = height;
  BeginPicture(*state, Stream(memory), picture);
  for (const std::uint8_t b : stream) EncodeByte(*state, b);
  EXPECT_EQ(FinishPicture(*state), 0);
  file.resize(memory.end);
  return file;
}

// Repeated run-length units whose long strings hold runs where the quick looks for them
// are easiest to get wrong: after a stretch of 90 00 pairs (a run of the escaped 0x90
// itself), and at every offset of the 16-byte looks. Each stream is read as pictures that
// end at many points of it, so that the fast loop comes near its limit in such strings.
TEST(ReaderDifferential, LongStringsWithRunsNearThePicturesEnd) {
  const Bytes units[] = {
      Hex("90 00 90 00 90 00 90 00 90 00 90 00 90 00 90 00 90 00 90 F0 07"),
      Hex("90 00 90 00 90 00 90 00 90 00 90 00 90 00 90 00 90 00 90 00 90 00 90 01"),
      Hex("00 90 00 90 00 90 00 90 00 90 00 90 00 90 00 90 00 90 C8"),
      Hex("03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 01 90 FF"),
      Hex("03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 01 90 80 90 00"),
      Hex("03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 01 90 01"),
  };
  ReaderPair pair;
  for (const Bytes& unit : units) {
    const std::string name = "unit " + std::to_string(&unit - units);
    Bytes stream;
    while (stream.size() < 12000) stream.insert(stream.end(), unit.begin(), unit.end());
    for (std::uint16_t width = 1; width <= 320; width += 3) {
      SCOPED_TRACE(name + ", width " + std::to_string(width));
      ASSERT_TRUE(pair.Agree(CodeStream(stream, width, 1)));
    }
    for (std::uint16_t height = 2; height <= 200; height += 3) {
      SCOPED_TRACE(name + ", height " + std::to_string(height));
      ASSERT_TRUE(pair.Agree(CodeStream(stream, 320, height)));
    }
  }
}

// Long strings that straddle the stream window's history: a pattern whose strings grow to
// the longest a block has, over several blocks, in one picture and then across pictures.
TEST(ReaderDifferential, LongStringsOverManyBlocks) {
  std::mt19937 random(5);
  ReaderPair pair;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::uint16_t> codes;
    for (int block = 0; block < 4; ++block) {
      // A fresh block: single bytes, then codes that each name the newest string, with
      // occasional older ones.
      codes.push_back(static_cast<std::uint16_t>(random() & 0xFF));
      std::uint16_t next = 256;
      for (int k = 1; k < 1792; ++k) {
        ++next;
        std::uint16_t code = next;  // the string being made
        if (next > 257 && random() % 10 == 0)
          code = static_cast<std::uint16_t>(257 + random() % (next - 257));
        codes.push_back(code);
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(pair.Agree(PixelChunk(320, 200, PackCodes(codes))));
  }
}

}  // namespace

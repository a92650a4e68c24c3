// The picture writer: whole files byte for byte, the run-length layer alone, the LZW layer
// checked by unpacking and expanding its codes here, and write failures.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <csignal>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "codec/picture_writer_internal.h"
#include "common/file_stream.h"
#include "common/records.h"
#include "exchange/picture_file.h"
#include "reference/word_sum_writer.h"
#include "test_support.h"

namespace {

using mapkit::ImageBuffer;
using mapkit::PictureState;
using testsupport::Bytes;
using testsupport::Concat;
using testsupport::RandomBytes;
using testsupport::Hex;
using testsupport::SameBytes;

// The writer under test, and the word-sum writer (tests/reference) that it must agree with
// byte for byte.
enum class Writer { kWordSum, kFast };

constexpr Writer kBothWriters[] = {Writer::kWordSum, Writer::kFast};

const char* WriterName(Writer writer) {
  return writer == Writer::kWordSum ? "word-sum" : "fast";
}

// One scratch folder for the whole file; tests that write reuse paths in it, so every
// write also goes over an earlier, often longer, file of the same name.
const std::string& ScratchDir() {
  static const std::string dir = testsupport::MakeScratchDir();
  return dir;
}

std::string ScratchPath(const std::string& name) {
  return ScratchDir() + "/" + name;
}

struct Picture {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Bytes pixels;  // width * height bytes
};

PictureState StateFor(const Picture& picture) {
  PictureState state;
  state.width = picture.width;
  state.height = picture.height;
  return state;
}

ImageBuffer BufferFor(const Picture& picture) {
  ImageBuffer image{};
  std::copy(picture.pixels.begin(), picture.pixels.end(), image.bytes.begin());
  return image;
}

// Writes the picture with the chosen writer and returns the whole file.
Bytes WriteWith(Writer writer, const Picture& picture, const PictureState& state) {
  const auto image = std::make_unique<ImageBuffer>(BufferFor(picture));
  if (writer == Writer::kWordSum) return mapkit::reference::WritePicture(*image, state);
  const std::string path = ScratchPath("picture.map");
  EXPECT_EQ(mapkit::WritePictureFile(path.c_str(), *image, state), 1);
  return testsupport::ReadFile(path);
}

Bytes Write(const Picture& picture) {
  return WriteWith(Writer::kFast, picture, StateFor(picture));
}

// The run-length stream of a picture, as the writer cuts and codes it.
Bytes RunLengthStream(const Bytes& pixels) {
  Bytes out;
  mapkit::CutRuns(pixels.data(), static_cast<std::uint32_t>(pixels.size()),
                  [&out](std::uint32_t count, std::uint8_t value) {
                    mapkit::EncodeRun(count, value, [&out](std::uint8_t b) { out.push_back(b); });
                  });
  return out;
}

unsigned Word(const Bytes& bytes, std::size_t offset) {
  return bytes[offset] | (bytes[offset + 1] << 8);
}

// Code k of a block is 9 bits for k <= 256, 10 for k <= 768, 11 for k <= 1792.
unsigned CodeWidth(unsigned k) {
  return k <= 256 ? 9 : k <= 768 ? 10 : 11;
}

// The codes of a code stream, least significant bit first. The stream's padding is
// shorter than any code, so reading stops exactly after the last one.
std::vector<std::uint16_t> UnpackCodes(const Bytes& stream) {
  std::vector<std::uint16_t> codes;
  const std::size_t total_bits = stream.size() * 8;
  std::size_t bit = 0;
  unsigned k = 1;
  for (;;) {
    const unsigned width = CodeWidth(k);
    if (bit + width > total_bits) break;
    unsigned code = 0;
    for (unsigned i = 0; i < width; ++i, ++bit) {
      code |= ((stream[bit / 8] >> (bit % 8)) & 1u) << i;
    }
    codes.push_back(static_cast<std::uint16_t>(code));
    k = k == 1792 ? 1 : k + 1;
  }
  // The padding bits of the last byte are 0.
  if (bit < total_bits) {
    EXPECT_EQ(stream.back() >> (bit % 8), 0) << "padding";
  }
  return codes;
}

// Expands LZW codes back into bytes, checking that every code is one the writer may send:
// never 256, at most 255 + k, a single byte at the start of every block.
Bytes ExpandCodes(const std::vector<std::uint16_t>& codes) {
  Bytes out;
  std::vector<Bytes> strings;
  Bytes previous;
  unsigned k = 1;
  for (std::uint16_t code : codes) {
    if (k == 1) strings.assign(257, Bytes{});
    Bytes current;
    if (code < 256) {
      current = Bytes{static_cast<std::uint8_t>(code)};
    } else if (code != 256 && code < strings.size()) {
      current = strings[code];
    } else if (k > 1 && code == strings.size()) {
      current = previous;
      current.push_back(previous[0]);
    } else {
      ADD_FAILURE() << "code " << code << " cannot be code " << k << " of a block";
      return out;
    }
    if (k > 1) {
      Bytes made = previous;
      made.push_back(current[0]);
      strings.push_back(std::move(made));
    }
    out.insert(out.end(), current.begin(), current.end());
    previous = std::move(current);
    k = k == 1792 ? 1 : k + 1;
  }
  return out;
}

// Checks an X0 chunk that starts at offset and ends the file: header, a length word that
// counts the bytes after it modulo 65,536, and codes that expand to the expected stream.
void ExpectPixelChunk(const Bytes& file, std::size_t offset, const Picture& picture,
                      const Bytes& run_length_stream) {
  ASSERT_GE(file.size(), offset + 9);
  EXPECT_EQ(file[offset], 0x58);
  EXPECT_EQ(file[offset + 1], 0x30);
  EXPECT_EQ(Word(file, offset + 2), (file.size() - offset - 4) % 65536);
  EXPECT_EQ(Word(file, offset + 4), picture.width);
  EXPECT_EQ(Word(file, offset + 6), picture.height);
  EXPECT_EQ(file[offset + 8], 11);
  const Bytes stream(file.begin() + static_cast<long>(offset) + 9, file.end());
  EXPECT_EQ(ExpandCodes(UnpackCodes(stream)), run_length_stream);
}

Bytes Repeat(const Bytes& unit, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}


Picture FullPicture(Bytes pixels) {
  return Picture{320, 200, std::move(pixels)};
}

// ---------------------------------------------------------------------------------------
// Whole files.

struct ExampleFile {
  const char* name;
  std::uint16_t width;
  std::uint16_t height;
  const char* pixels;
  const char* file;
};

TEST(PictureWriterTest, ExampleFilesByteForByte) {
  const ExampleFile examples[] = {
      {"four single bytes", 2, 2, "01 02 03 04", "58 30 0A 00 02 00 02 00 0B 01 04 0C 20 00"},
      {"run of four", 4, 1, "07 07 07 07", "58 30 09 00 04 00 01 00 0B 07 20 11 00"},
      {"run of four 01", 4, 1, "01 01 01 01", "58 30 09 00 04 00 01 00 0B 01 20 11 00"},
      {"escaped 0x90", 2, 2, "90 90 05 05", "58 30 0B 00 02 00 02 00 0B 90 00 04 2C 50 00"},
      {"repeated pair", 4, 2, "01 02 01 02 01 02 01 02",
       "58 30 0B 00 04 00 02 00 0B 01 04 04 1C 28 00"},
      {"code of the string being made", 8, 1, "41 42 41 42 41 42 41 42",
       "58 30 0B 00 08 00 01 00 0B 41 84 04 1C 28 04"},
      {"run across the row end", 3, 2, "09 09 09 09 09 09",
       "58 30 09 00 03 00 02 00 0B 09 20 19 00"},
      {"runs and 0x90 across rows", 8, 2, "05 05 05 05 05 05 90 07 07 07 07 07 07 07 07 07",
       "58 30 0E 00 08 00 02 00 0B 05 20 19 80 04 E0 00 A4 04"},
      {"codes end on a byte boundary", 8, 1, "01 02 03 04 05 06 07 08",
       "58 30 0E 00 08 00 01 00 0B 01 04 0C 20 50 C0 C0 01 04"},
      {"no rows", 320, 0, "", "58 30 07 00 40 01 00 00 0B FF 00"},
      {"no pixels at all", 0, 0, "", "58 30 07 00 00 00 00 00 0B FF 00"},
  };
  for (const ExampleFile& example : examples) {
    const Picture picture{example.width, example.height, Hex(example.pixels)};
    for (Writer writer : kBothWriters) {
      EXPECT_TRUE(SameBytes(WriteWith(writer, picture, StateFor(picture)), Hex(example.file)))
          << example.name << ", " << WriterName(writer);
    }
  }
}

TEST(PictureWriterTest, LeadingRecordsAreWrittenAsWholeChunks) {
  const Picture picture{2, 2, Hex("01 02 03 04")};
  const Bytes pixel_chunk = Hex("58 30 0A 00 02 00 02 00 0B 01 04 0C 20 00");
  struct Case {
    const char* name;
    std::uint16_t e0_length;  // 0 = absent
    std::uint16_t m0_length;
    std::size_t chunk_offset;
  };
  const Case cases[] = {
      {"E0 alone", 258, 0, 262},
      {"M0 alone", 0, 770, 774},
      {"both", 258, 770, 262 + 774},
      {"both read from shorter chunks", 100, 2, 262 + 774},
  };
  for (const Case& c : cases) {
    PictureState state = StateFor(picture);
    state.e0.tag = mapkit::kTagE0;
    state.e0.length = c.e0_length;
    for (std::size_t i = 0; i < state.e0.content.size(); ++i) {
      state.e0.content[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    state.m0.length = c.m0_length;
    state.m0.first_index = 3;
    state.m0.last_index = 200;

    Bytes expected;
    if (c.e0_length != 0) {
      const auto record = mapkit::SerializeRecord(state.e0);
      expected.insert(expected.end(), record.begin(), record.end());
      expected[2] = 0x02;  // 258
      expected[3] = 0x01;
    }
    if (c.m0_length != 0) {
      const auto record = mapkit::SerializeRecord(state.m0);
      const std::size_t at = expected.size();
      expected.insert(expected.end(), record.begin(), record.end());
      expected[at + 2] = 0x02;  // 770
      expected[at + 3] = 0x03;
    }
    ASSERT_EQ(expected.size(), c.chunk_offset) << c.name;
    expected.insert(expected.end(), pixel_chunk.begin(), pixel_chunk.end());
    EXPECT_TRUE(SameBytes(WriteWith(Writer::kFast, picture, state), expected)) << c.name;
  }
}

// count pixels: a run of value, then random bytes.
Bytes RunThenRandom(std::size_t run, std::uint8_t value, std::size_t count, unsigned seed) {
  Bytes pixels = RandomBytes(count, seed);
  std::fill(pixels.begin(), pixels.begin() + static_cast<long>(run), value);
  return pixels;
}

// Whole 320 x 200 pictures: both hashes give the same file, and the file's codes expand to
// the picture's run-length stream.
TEST(PictureWriterTest, LargePicturesAreTheSameForBothHashes) {
  Bytes pattern;
  for (int i = 0; i < 64000; ++i)
    pattern.push_back(static_cast<std::uint8_t>("\x01\x90\x02"[i % 3]));
  Bytes gradient;
  for (int i = 0; i < 64000; ++i)
    gradient.push_back(static_cast<std::uint8_t>((i / 320 + i % 320 / 40) & 0xFF));
  Bytes mixed = RandomBytes(64000, 7);
  for (std::size_t i = 20000; i < 40000; ++i) mixed[i] = 0x90;
  // Runs of 0x90 of every length from 1 to 700 between random bytes: table resets fall
  // inside the runs, and the runs meet strings of 90 00 that earlier ones left.
  Bytes escape_runs = RandomBytes(64000, 13);
  for (std::size_t at = 0, length = 1; at + length < escape_runs.size();
       length = length % 700 + 1) {
    std::fill_n(escape_runs.begin() + static_cast<long>(at), length, std::uint8_t{0x90});
    at += length + length % 5 + 1;
  }
  const std::pair<const char*, Picture> pictures[] = {
      {"every byte 0x90", FullPicture(Bytes(64000, 0x90))},
      {"every byte 0x33", FullPicture(Bytes(64000, 0x33))},
      {"short pattern with 0x90", FullPicture(pattern)},
      {"gradient", FullPicture(gradient)},
      {"random bytes", FullPicture(RandomBytes(64000, 1))},
      {"random, then 0x90, then random", FullPicture(mixed)},
      {"runs of 0x90 of every length", FullPicture(escape_runs)},
      {"random 319 x 3", Picture{319, 3, RandomBytes(957, 3)}},
      // How the stream begins: the first byte opens the file, the rest of its run follows.
      {"one pixel 0x90", Picture{1, 1, {0x90}}},
      {"one pixel 0x07", Picture{1, 1, {0x07}}},
      {"two pixels 0x90", Picture{2, 1, {0x90, 0x90}}},
      {"first run of 3", Picture{5, 1, {0x07, 0x07, 0x07, 0x90, 0x01}}},
      {"first run of 300", Picture{300, 2, RunThenRandom(300, 0x41, 600, 4)}},
      {"first run of 300 x 0x90", Picture{300, 2, RunThenRandom(300, 0x90, 600, 5)}},
  };
  for (const auto& [name, picture] : pictures) {
    SCOPED_TRACE(name);
    const Bytes word_sum = WriteWith(Writer::kWordSum, picture, StateFor(picture));
    const Bytes keyed = WriteWith(Writer::kFast, picture, StateFor(picture));
    EXPECT_TRUE(SameBytes(keyed, word_sum));
    ExpectPixelChunk(keyed, 0, picture, RunLengthStream(picture.pixels));
    // The public entry writes the same file.
    EXPECT_TRUE(SameBytes(Write(picture), keyed));
  }
}

// Runs of 0x90 of one length between random stretches of another: the random bytes fill
// the table, so that resets fall inside the runs, where their strings of 90 00 are walked.
TEST(PictureWriterTest, EscapeRunsBetweenRandomBytesAreTheSameForBothHashes) {
  for (const std::size_t run : {8, 30, 100}) {
    for (const std::size_t gap : {3, 20}) {
      SCOPED_TRACE("runs of " + std::to_string(run) + ", gaps of " + std::to_string(gap));
      Bytes pixels = RandomBytes(64000, static_cast<std::uint32_t>(run + gap));
      for (std::size_t at = gap; at + run < pixels.size(); at += run + gap) {
        std::fill_n(pixels.begin() + static_cast<long>(at), run, std::uint8_t{0x90});
      }
      const Picture picture = FullPicture(pixels);
      const Bytes keyed = WriteWith(Writer::kFast, picture, StateFor(picture));
      EXPECT_TRUE(SameBytes(keyed, WriteWith(Writer::kWordSum, picture, StateFor(picture))));
      ExpectPixelChunk(keyed, 0, picture, RunLengthStream(picture.pixels));
    }
  }
}

// The keyed writer takes eight pixels at once where none is 0x90 or begins four equal
// pixels, and measures a run only where one does; the word-sum writer goes byte by byte.
// Pictures where those cases meet at every offset: runs of 1 to 9 of few values, runs that
// cross row ends, 0x90 among them, and random stretches that bring table resets into runs.
TEST(PictureWriterTest, GeneratedPicturesAreTheSameForBothHashes) {
  std::mt19937 random(23);
  const auto runs_of = [&random](std::size_t count, unsigned values, unsigned longest,
                                 std::uint8_t base) {
    Bytes pixels;
    while (pixels.size() < count) {
      const std::size_t run = random() % longest + 1;
      const auto value = static_cast<std::uint8_t>(base + random() % values);
      pixels.insert(pixels.end(), std::min(run, count - pixels.size()), value);
    }
    return pixels;
  };
  Bytes every_run_length;
  for (std::size_t length = 1; every_run_length.size() < 64000; length = length % 300 + 1) {
    const auto value = static_cast<std::uint8_t>(length % 7 == 0 ? 0x90 : length);
    every_run_length.insert(every_run_length.end(),
                            std::min(length, 64000 - every_run_length.size()), value);
  }
  Bytes random_then_runs = RandomBytes(64000, 29);
  for (std::size_t at = 0; at + 40 < random_then_runs.size(); at += 1000 + at % 97) {
    std::fill_n(random_then_runs.begin() + static_cast<long>(at), 3 + at % 37,
                static_cast<std::uint8_t>(at % 3 == 0 ? 0x90 : at));
  }
  std::vector<std::pair<std::string, Picture>> pictures;
  for (const unsigned longest : {1u, 2u, 3u, 4u, 5u, 9u}) {
    for (const unsigned values : {2u, 3u, 16u, 256u}) {
      pictures.emplace_back(
          "runs up to " + std::to_string(longest) + " of " + std::to_string(values) + " values",
          FullPicture(runs_of(64000, values, longest, 0)));
    }
    pictures.emplace_back("runs up to " + std::to_string(longest) + " around 0x90",
                          FullPicture(runs_of(64000, 3, longest, 0x8F)));
  }
  for (const std::size_t period : {2, 3, 5, 8, 11, 64, 317}) {
    Bytes pixels;
    for (std::size_t i = 0; i < 64000; ++i) {
      pixels.push_back(static_cast<std::uint8_t>(i % period * 37 + 1));
    }
    pictures.emplace_back("pattern of " + std::to_string(period), FullPicture(pixels));
  }
  // Repetitive pictures where a longer string that begins like the input stops matching it
  // somewhere, its last byte included: patterns with pixels changed here and there, and
  // phrases of a few words (which share their beginnings) in random order.
  for (const std::size_t period : {4, 7, 64}) {
    for (const unsigned changes : {40u, 400u}) {
      Bytes pixels;
      for (std::size_t i = 0; i < 64000; ++i) {
        pixels.push_back(random() % changes == 0 ? static_cast<std::uint8_t>(random())
                                                 : static_cast<std::uint8_t>(i % period * 37 + 1));
      }
      pictures.emplace_back("pattern of " + std::to_string(period) + ", one pixel in " +
                                std::to_string(changes) + " changed",
                            FullPicture(pixels));
    }
  }
  // A pattern with a run of three in it that is now and then a run of four to six: the run
  // layer codes those, so strings that end inside them must not be jumped along.
  {
    Bytes pixels;
    while (pixels.size() < 64000) {
      const std::size_t run = random() % 9 == 0 ? 4 + random() % 3 : 3;
      for (const std::uint8_t b : {0x11, 0x22}) pixels.push_back(b);
      pixels.insert(pixels.end(), run, 0x33);
      pixels.push_back(0x44);
    }
    pixels.resize(64000);
    pictures.emplace_back("pattern with runs of three and longer", FullPicture(pixels));
  }
  for (const unsigned values : {3u, 6u}) {
    std::vector<Bytes> words(8);
    for (Bytes& word : words) {
      word = Bytes(5 + random() % 56);
      for (std::size_t i = 0; i < word.size(); ++i) {
        word[i] = static_cast<std::uint8_t>(i < 3 ? i + 1 : 1 + random() % values);
      }
    }
    Bytes phrases;
    while (phrases.size() < 64000) {
      const Bytes& word = words[random() % words.size()];
      phrases.insert(phrases.end(), word.begin(),
                     word.begin() + static_cast<long>(std::min(word.size(), 64000 - phrases.size())));
    }
    pictures.emplace_back("phrases of words of " + std::to_string(values) + " values",
                          FullPicture(phrases));
  }
  Bytes ramp;
  for (int i = 0; i < 64000; ++i) {
    ramp.push_back(static_cast<std::uint8_t>((i % 320 + i / 320) * 255 / 518));
  }
  pictures.emplace_back("diagonal ramp", FullPicture(ramp));
  pictures.emplace_back("runs of every length", FullPicture(every_run_length));
  pictures.emplace_back("random with runs", FullPicture(random_then_runs));
  for (const std::uint16_t width : {1, 7, 11, 13}) {
    const auto height = static_cast<std::uint16_t>(200 / width + 3);
    pictures.emplace_back("narrow " + std::to_string(width),
                          Picture{width, height, runs_of(std::size_t{width} * height, 4, 5, 0)});
  }
  for (const auto& [name, picture] : pictures) {
    SCOPED_TRACE(name);
    const Bytes keyed = WriteWith(Writer::kFast, picture, StateFor(picture));
    EXPECT_TRUE(SameBytes(keyed, WriteWith(Writer::kWordSum, picture, StateFor(picture))));
  }
}

// The fast writer cuts the run-length stream into a buffer a piece at a time, and jumps
// along strings only as far as the piece reaches. A repeated pattern (long strings, so the
// jumps run) up to the first piece's end and a little before or past it, then runs of one
// value (one escape, then several) and a run of 0x90s, whose bytes the piece's end cuts
// anywhere, then the pattern again.
TEST(PictureWriterTest, PieceEndsFallAnywhereInRunsAndJumps) {
  const std::size_t piece_end = mapkit::kStreamHistory + mapkit::kStreamPiece;
  for (std::size_t pattern = piece_end - 40; pattern <= piece_end + 8; ++pattern) {
    SCOPED_TRACE("pattern of " + std::to_string(pattern) + " pixels first");
    Bytes pixels;
    for (std::size_t i = 0; i < pattern; ++i) {
      pixels.push_back(static_cast<std::uint8_t>(1 + i % 5));
    }
    pixels.insert(pixels.end(), 200, 0x41);
    pixels.insert(pixels.end(), 1000, 0x42);
    pixels.insert(pixels.end(), 700, 0x90);
    for (std::size_t i = 0; pixels.size() < 24000; ++i) {
      pixels.push_back(static_cast<std::uint8_t>(1 + i % 5));
    }
    const Picture picture{320, 75, pixels};
    const Bytes fast = WriteWith(Writer::kFast, picture, StateFor(picture));
    ASSERT_TRUE(SameBytes(fast, WriteWith(Writer::kWordSum, picture, StateFor(picture))));
  }
}

// Stretches of noise that bring the table near its end, each followed by a pattern, whose
// long strings make the fast writer jump: blocks end within the jumping stretches, and the
// strings recorded there must not outlive their block. The seed is one whose picture
// jumps to such a string when they do.
TEST(PictureWriterTest, BlocksEndWhileJumping) {
  std::mt19937 random(374);
  Bytes pixels;
  while (pixels.size() < 64000) {
    const std::size_t noise = 200 + random() % 2500;
    for (std::size_t i = 0; i < noise; ++i) pixels.push_back(static_cast<std::uint8_t>(random()));
    const std::size_t period = 2 + random() % 8;
    const std::size_t length = 300 + random() % 6000;
    for (std::size_t i = 0; i < length; ++i) {
      pixels.push_back(static_cast<std::uint8_t>(1 + i % period * 3));
    }
  }
  pixels.resize(64000);
  const Picture picture = FullPicture(pixels);
  EXPECT_TRUE(SameBytes(WriteWith(Writer::kFast, picture, StateFor(picture)),
                        WriteWith(Writer::kWordSum, picture, StateFor(picture))));
}

TEST(PictureWriterTest, RandomPictureWrapsTheLengthWord) {
  const Picture picture = FullPicture(RandomBytes(64000, 11));
  const Bytes file = Write(picture);
  ASSERT_GT(file.size(), 65535u + 4);
  EXPECT_EQ(Word(file, 2), (file.size() - 4) % 65536);
  // Random bytes pass through many blocks: count the codes that start one.
  const std::size_t codes = UnpackCodes(Bytes(file.begin() + 9, file.end())).size();
  EXPECT_GT(codes / 1792, 20u);
}

TEST(PictureWriterTest, EveryByte0x90IsDeterministic) {
  const Picture picture = FullPicture(Bytes(64000, 0x90));
  const Bytes first = Write(picture);
  EXPECT_TRUE(SameBytes(Write(picture), first));
  // 128,000 bytes of 90 00: strings grow until the stream ends, within one block.
  const auto codes = UnpackCodes(Bytes(first.begin() + 9, first.end()));
  EXPECT_LT(codes.size(), 1792u);
  EXPECT_EQ(codes.front(), 0x90);
}

// ---------------------------------------------------------------------------------------
// The LZW layer, driven byte by byte.

Bytes EncodeStream(Writer writer, const Bytes& stream, const std::string& path) {
  PictureState picture;
  picture.width = 1;
  picture.height = 1;
  if (writer == Writer::kWordSum) {
    auto reference = std::make_unique<mapkit::reference::WordSumWriter>();
    mapkit::reference::BeginFile(*reference, picture);
    for (std::uint8_t b : stream) mapkit::reference::EncodeByte(*reference, b);
    return mapkit::reference::FinishFile(*reference);
  }
  auto state = std::make_unique<mapkit::EncoderState>();
  mapkit::FileHandle file;
  EXPECT_EQ(mapkit::CreateFileForWriting(path.c_str(), file), 0);
  mapkit::BeginPicture(*state, mapkit::FileStream(file), picture);
  for (std::uint8_t b : stream) mapkit::EncodeByte(*state, b);
  EXPECT_EQ(mapkit::FinishPicture(*state), 0);
  EXPECT_EQ(mapkit::CloseFile(file), 0);
  return testsupport::ReadFile(path);
}

// One byte repeated: code k of a block stands for k bytes, so the first block ends with
// code 2,047 for a string of 1,792 bytes, and the next block starts over at a single byte.
TEST(EncodeByteTest, LongestStringsAndTableReset) {
  const std::size_t first_block_bytes = 1792 * 1793 / 2;
  const Bytes stream(first_block_bytes + 5000, 0x41);
  const Bytes word_sum = EncodeStream(Writer::kWordSum, stream, ScratchPath("long.map"));
  const Bytes keyed = EncodeStream(Writer::kFast, stream, ScratchPath("long.map"));
  EXPECT_TRUE(SameBytes(keyed, word_sum));

  const auto codes = UnpackCodes(Bytes(keyed.begin() + 9, keyed.end()));
  ASSERT_GT(codes.size(), 1792u + 2);
  EXPECT_EQ(codes[0], 0x41);
  for (unsigned k = 2; k <= 1792; ++k) ASSERT_EQ(codes[k - 1], 255 + k) << "code " << k;
  EXPECT_EQ(codes[1792], 0x41);
  EXPECT_EQ(codes[1793], 257);
  EXPECT_EQ(ExpandCodes(codes), stream);
}

// Streams of every length up to past two loads of the output buffer: files that end just
// before, on and just after a 512-byte boundary.
TEST(EncodeByteTest, OutputLoadBoundaries) {
  const Bytes source = RandomBytes(900, 5);
  bool ended_on_load[3] = {false, false, false};
  for (std::size_t n = 1; n <= source.size(); ++n) {
    const Bytes stream(source.begin(), source.begin() + static_cast<long>(n));
    const Bytes file = EncodeStream(Writer::kFast, stream, ScratchPath("load.map"));
    ASSERT_EQ(Word(file, 2), file.size() - 4) << n;
    ASSERT_TRUE(SameBytes(ExpandCodes(UnpackCodes(Bytes(file.begin() + 9, file.end()))), stream))
        << n;
    if (file.size() == 511) ended_on_load[0] = true;
    if (file.size() == 512) ended_on_load[1] = true;
    if (file.size() == 1024) ended_on_load[2] = true;
  }
  EXPECT_TRUE(ended_on_load[0] && ended_on_load[1] && ended_on_load[2]);
}

// The word-sum hash's first slots, worked out by hand, in a fresh table.
TEST(FindStringTest, WordSumSlots) {
  struct Case {
    const char* current_string;  // the current string followed by the byte under test
    std::uint16_t slot;
  };
  const Case cases[] = {
      {"01 02", 0x0201},              // one word
      {"01 02 03", 0x0204},           // odd length: the last word is 03 00
      {"00 00", 4089},                // sum 0: h = 37 * 2 = 74, slot 74 taken, step 4,015
      {"00 80", 4089},                // only the low 15 bits count
      {"FF 7F", 4073},                // h 32,767: slot 39 taken, step 4,034
      {"10 01 20 01 30 01", 0x0360},  // several words
  };
  auto writer = std::make_unique<mapkit::reference::WordSumWriter>();
  for (const Case& c : cases) {
    mapkit::reference::ResetTable(*writer);
    const Bytes bytes = Hex(c.current_string);
    std::copy(bytes.begin(), bytes.end(), writer->current.begin());
    writer->length = static_cast<std::uint16_t>(bytes.size());
    const std::uint8_t byte = bytes.back();
    const std::uint16_t prefix = bytes[bytes.size() - 2];
    auto lookup = mapkit::reference::FindString(*writer, byte, prefix);
    EXPECT_FALSE(lookup.found) << c.current_string;
    EXPECT_EQ(lookup.slot, c.slot) << c.current_string;
    // Once the string stands there, the same look-up finds it; another prefix does not.
    writer->table[lookup.slot] = mapkit::reference::StringSlot{byte, prefix, 300};
    lookup = mapkit::reference::FindString(*writer, byte, prefix);
    EXPECT_TRUE(lookup.found && lookup.slot == c.slot) << c.current_string;
    lookup = mapkit::reference::FindString(*writer, byte, prefix + 1);
    EXPECT_FALSE(lookup.found) << c.current_string;
  }
}

// ---------------------------------------------------------------------------------------
// The run-length layer.

TEST(EncodeRunTest, RunLengthLayer) {
  const std::uint8_t v = 0x07;
  const auto triple = [](std::uint8_t m) { return Bytes{v, 0x90, m}; };
  struct Case {
    std::uint32_t count;
    std::uint8_t value;
    Bytes expected;
  };
  const Case cases[] = {
      {1, v, {v}},
      {2, v, {v, v}},
      {3, v, {v, v, v}},
      {4, v, triple(4)},
      {255, v, triple(255)},
      {256, v, Concat({triple(255), {v}})},
      {258, v, Concat({triple(255), {v, v, v}})},
      {259, v, Concat({triple(255), triple(4)})},
      {510, v, Concat({triple(255), triple(255)})},
      {64000, v, Concat({Repeat(triple(255), 250), triple(250)})},
      {4, 0x00, {0x00, 0x90, 0x04}},
      {1, 0x90, {0x90, 0x00}},
      {5, 0x90, Repeat({0x90, 0x00}, 5)},
      {64000, 0x90, Repeat({0x90, 0x00}, 64000)},
  };
  for (const Case& c : cases) {
    Bytes out;
    mapkit::EncodeRun(c.count, c.value, [&out](std::uint8_t b) { out.push_back(b); });
    EXPECT_TRUE(out == c.expected) << c.count << " times " << int{c.value};
  }
}

TEST(EncodeRunTest, RunsAreCutAcrossRowEnds) {
  using Runs = std::vector<std::pair<std::uint32_t, std::uint8_t>>;
  struct Case {
    Bytes pixels;
    Runs runs;
  };
  const Case cases[] = {
      {{}, {{1, 0xFF}}},
      {{0x05}, {{1, 0x05}}},
      {{1, 1, 2, 2, 2, 1}, {{2, 1}, {3, 2}, {1, 1}}},
      {Bytes(64000, 0x33), {{64000, 0x33}}},
      {Bytes(64000, 0x90), {{64000, 0x90}}},
  };
  for (const Case& c : cases) {
    Runs runs;
    mapkit::CutRuns(
        c.pixels.data(), static_cast<std::uint32_t>(c.pixels.size()),
        [&runs](std::uint32_t count, std::uint8_t value) { runs.emplace_back(count, value); });
    EXPECT_EQ(runs, c.runs) << c.pixels.size() << " pixels";
  }
  // A whole 320 x 200 picture of one value is one run.
  EXPECT_TRUE(SameBytes(RunLengthStream(Bytes(64000, 0x33)),
                        Concat({Repeat({0x33, 0x90, 0xFF}, 250), Bytes{0x33, 0x90, 0xFA}})));
}

// ---------------------------------------------------------------------------------------
// Failures.

TEST(PictureWriterTest, WriteFailuresGiveZero) {
  const Picture picture{4, 1, Hex("01 02 03 04")};
  const ImageBuffer image = BufferFor(picture);
  PictureState with_records = StateFor(picture);
  with_records.e0.tag = mapkit::kTagE0;
  with_records.e0.length = 258;
  with_records.m0.length = 770;

  const std::string missing = ScratchPath("no-such-folder/picture.map");
  EXPECT_EQ(mapkit::WritePictureFile(missing.c_str(), image, StateFor(picture)), 0);
  EXPECT_FALSE(testsupport::Exists(missing));

  // Every write fails, whether the first is a record or the pixel chunk.
  const auto device = testsupport::FullDevice();
  if (!device) GTEST_SKIP() << "no device that refuses every write";
  EXPECT_EQ(mapkit::WritePictureFile(device->c_str(), image, StateFor(picture)), 0);
  EXPECT_EQ(mapkit::WritePictureFile(device->c_str(), image, with_records), 0);
  const Picture large = FullPicture(RandomBytes(64000, 2));
  EXPECT_EQ(mapkit::WritePictureFile(device->c_str(), BufferFor(large), StateFor(large)), 0);
}

// A pipe takes the bytes but has no position to ask for or seek to. Every finishing step
// is still carried out: the length word that could not be patched in place follows the
// chunk, counting the bytes written after the chunk's own length word.
TEST(PictureWriterTest, UnseekableOutputGivesZero) {
  const Picture picture{2, 2, Hex("01 02 03 04")};
  PictureState with_records = StateFor(picture);
  with_records.e0.tag = mapkit::kTagE0;
  with_records.e0.length = 258;
  with_records.m0.length = 770;
  const Bytes chunk = Hex("58 30 00 00 02 00 02 00 0B 01 04 0C 20 00");
  const Bytes length_word = Hex("0A 00");
  const auto records = [&with_records] {
    const auto e0 = mapkit::SerializeRecord(with_records.e0);
    const auto m0 = mapkit::SerializeRecord(with_records.m0);
    Bytes bytes(e0.begin(), e0.end());
    bytes.insert(bytes.end(), m0.begin(), m0.end());
    return bytes;
  }();
  const struct {
    const char* name;
    PictureState state;
    Bytes expected;
  } cases[] = {
      {"the pixel chunk alone", StateFor(picture), testsupport::Concat({chunk, length_word})},
      {"after both records", with_records, testsupport::Concat({records, chunk, length_word})},
  };
#ifndef _WIN32
  const std::string fifo = ScratchPath("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes got;
    std::uint8_t buffer[4096];
#ifdef _WIN32
    // A named pipe, with room for the whole file before it is read.
    const std::string name = "\\\\.\\pipe\\map-test-" + std::to_string(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096,
                                         4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(mapkit::WritePictureFile(name.c_str(), BufferFor(picture), c.state), 0);
    // The writer has closed its end: everything it wrote is in the pipe, then its end.
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) != 0 && n > 0) {
      got.insert(got.end(), buffer, buffer + n);
    }
    CloseHandle(pipe);
#else
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // The assertion returns only when the open failed, with nothing to close.
    // cppcheck-suppress resourceLeak
    ASSERT_GE(reader, 0);
    EXPECT_EQ(mapkit::WritePictureFile(fifo.c_str(), BufferFor(picture), c.state), 0);
    // The writer has closed its end: everything it wrote is in the pipe, then its end.
    ssize_t n = 0;
    while ((n = read(reader, buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
    close(reader);
#endif
    EXPECT_EQ(got, c.expected);
  }
}

// Files that take only their first bytes: a load of the output buffer fails, whole or
// short, while the length word near the start is still patched to the end that was reached.
TEST(PictureWriterTest, FailedLoadGivesZeroAndTheFileIsStillFinished) {
#ifdef _WIN32
  GTEST_SKIP() << "no cap on the size of the files a process writes on Windows";
#else
  struct Case {
    const char* name;
    Picture picture;
    rlim_t size_limit;
  };
  const Case cases[] = {
      {"later loads fail", FullPicture(RandomBytes(64000, 4)), 1000},
      {"the one load is one byte short", Picture{2, 2, Hex("01 02 03 04")}, 13},
  };
  const std::string path = ScratchPath("limited.map");
  for (const Case& c : cases) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = c.size_limit;
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const int result =
        mapkit::WritePictureFile(path.c_str(), BufferFor(c.picture), StateFor(c.picture));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, 0) << c.name;
    const Bytes file = testsupport::ReadFile(path);
    ASSERT_EQ(file.size(), c.size_limit) << c.name;
    EXPECT_EQ(Word(file, 2), c.size_limit - 4) << c.name;
  }
#endif
}

// ---------------------------------------------------------------------------------------
// Round trips through the picture reader.

struct ReadBack {
  std::unique_ptr<mapkit::PictureReader> reader = std::make_unique<mapkit::PictureReader>();
  std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
  PictureState picture;
};

// Writes the picture, reads the file back and checks size and pixels.
void ExpectRoundTrip(const Picture& picture, const PictureState& state, ReadBack& back) {
  const std::string path = ScratchPath("round-trip.map");
  ASSERT_EQ(mapkit::WritePictureFile(path.c_str(), BufferFor(picture), state), 1);
  back.image->bytes.fill(0xEE);
  ASSERT_EQ(mapkit::ReadPictureFile(path.c_str(), *back.image, mapkit::kDecodePixels, *back.reader,
                                    back.picture),
            mapkit::ReadResult::kRead);
  ASSERT_EQ(back.picture.width, picture.width);
  ASSERT_EQ(back.picture.height, picture.height);
  EXPECT_TRUE(SameBytes(back.image->bytes.data(), picture.pixels.size(), picture.pixels.data(),
                        picture.pixels.size()));
}

// Runs of the lengths around the escape limits, of changing values (0x90 among them),
// laid over rows of the given width so that they cross row ends.
Picture RunsPicture(std::uint16_t width) {
  const std::uint32_t lengths[] = {3, 4, 255, 256, 258, 259, 1, 510, 2, 257};
  const std::uint8_t values[] = {0x11, 0x90, 0x00, 0xFF, 0x90, 0x42};
  Bytes pixels;
  for (int round = 0; round < 6; ++round) {
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
      const std::uint8_t value = values[(i + static_cast<std::size_t>(round)) % std::size(values)];
      pixels.insert(pixels.end(), lengths[i], value);
    }
  }
  const auto height = static_cast<std::uint16_t>(pixels.size() / width);
  pixels.resize(std::size_t{width} * height);
  return Picture{width, height, pixels};
}

TEST(PictureWriterRoundTripTest, GeneratedPictures) {
  Bytes heavy = RandomBytes(64000, 8);
  for (std::size_t i = 0; i < heavy.size(); i += 2) heavy[i] = 0x90;
  const std::pair<const char*, Picture> pictures[] = {
      {"random", FullPicture(RandomBytes(64000, 9))},
      {"every byte 0x90", FullPicture(Bytes(64000, 0x90))},
      {"every other byte 0x90", FullPicture(heavy)},
      {"one value", FullPicture(Bytes(64000, 0x05))},
      {"runs over rows of 320", RunsPicture(320)},
      {"runs over rows of 7", RunsPicture(7)},
      {"runs over rows of 1", RunsPicture(1)},
      {"no rows", Picture{320, 0, {}}},
  };
  ReadBack back;
  for (const auto& [name, picture] : pictures) {
    SCOPED_TRACE(name);
    ExpectRoundTrip(picture, StateFor(picture), back);
  }
}

TEST(PictureWriterRoundTripTest, EveryWidthWithSmallHeights) {
  ReadBack back;
  std::mt19937 random(12);
  for (std::uint16_t width = 1; width <= 320; ++width) {
    const auto height = static_cast<std::uint16_t>(1 + width % 3);
    Bytes pixels(std::size_t{width} * height);
    // Short runs of few values, so that strings and runs both cross row ends.
    for (std::size_t i = 0; i < pixels.size();) {
      const std::uint8_t value = static_cast<std::uint8_t>("\x00\x90\x07\xFF"[random() % 4]);
      for (std::size_t n = 1 + random() % 6; n > 0 && i < pixels.size(); --n) pixels[i++] = value;
    }
    SCOPED_TRACE(width);
    ExpectRoundTrip(Picture{width, height, pixels}, StateFor(Picture{width, height, {}}), back);
  }
}

// Records held with a shorter length come back whole, as the full chunks written.
TEST(PictureWriterRoundTripTest, RecordsComeBackWhole) {
  const Picture picture = RunsPicture(320);
  PictureState state = StateFor(picture);
  state.e0.tag = mapkit::kTagE0;
  state.e0.length = 10;
  for (std::size_t i = 0; i < state.e0.content.size(); ++i) {
    state.e0.content[i] = static_cast<std::uint8_t>(255 - i);
  }
  state.m0.length = 6;
  state.m0.first_index = 16;
  state.m0.last_index = 31;
  state.m0.palette[3 * 255 + 2] = 63;
  ReadBack back;
  ExpectRoundTrip(picture, state, back);
  EXPECT_EQ(back.picture.e0.length, 258);
  EXPECT_TRUE(back.picture.e0.content == state.e0.content);
  EXPECT_EQ(back.picture.m0.length, 770);
  EXPECT_EQ(back.picture.m0.first_index, 16);
  EXPECT_EQ(back.picture.m0.last_index, 31);
  EXPECT_TRUE(back.picture.m0.palette == state.m0.palette);
}

}  // namespace

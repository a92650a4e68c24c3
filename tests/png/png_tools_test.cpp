// maptopng and pngtomap, run as users run them: MAP -> PNG -> MAP round trips held against
// the files the map executable writes, the PNG files read by a second reader (Pillow and
// pngcheck, when the machine has them), and a table of command lines with their exact
// status, messages and the files they leave.
#include <gtest/gtest.h>
#include <spng.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mapkit.h"
#include "png/png_test_files.h"
#include "test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::Chunk;
using testsupport::Concat;
using testsupport::PackCodes;
using testsupport::PixelChunk;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Both tool paths come from macros that the build has to define. They are strings at namespace
// scope because CliCase stores their addresses and HelpAndVersion compares those addresses.
const std::string kMapToPng = MAPTOPNG_EXECUTABLE;
const std::string kPngToMap = PNGTOMAP_EXECUTABLE;
const std::string kPython = "/usr/bin/python3";
// Second readers and probes: tools the tests use, not programs they test.
const testsupport::RunOptions kHelperTool = {.checked_by_valgrind = false};

// Components of 0 to 255, as in a PNG file. M0 triples in these tests hold 0 to 63, so Eight
// stands between the two scales.
struct Rgb {
  std::uint8_t red, green, blue;
};

// The C++ standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
// machine. A plain modulo is used because the results of the library's distributions may differ
// between implementations. With modulo 100 the bytes are 0 to 99, which keeps pixel indexes within
// a palette range.
Bytes RandomBytes(std::size_t count, unsigned seed, unsigned modulo = 256) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % modulo);
  return bytes;
}

// 770 bytes are the first and last entry numbers followed by 256 triples: 2 + 3 * 256. Triples
// outside first..last are random too, not zero, which matters where CliCases builds the M0 of the
// edited picture.
Bytes M0Content(std::uint8_t first, std::uint8_t last, unsigned seed) {
  Bytes m0 = RandomBytes(770, seed, 64);
  m0[0] = first;
  m0[1] = last;
  return m0;
}

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::string AsString(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

bool Runs(const std::string& program, const std::vector<std::string>& args) {
  return testsupport::RunProgram(program, args, "/", "", kHelperTool).status == 0;
}

// The second readers are Linux programs; the Windows build is held to the same bytes.
#ifdef _WIN32
constexpr bool kLinuxReaders = false;
#else
constexpr bool kLinuxReaders = true;
#endif

bool HavePillow() {
  static const bool have = kLinuxReaders && Runs(kPython, {"-c", "import PIL.Image"});
  return have;
}

bool HavePngcheck() {
  static const bool have = kLinuxReaders && (Runs("/usr/bin/pngcheck", {"-h"}) ||
                                              testsupport::Exists("/usr/bin/pngcheck"));
  return have;
}

// Runs a program under test. The limit of -1 is the default for cases that set none; a positive
// one makes writing fail partway, which stands in for a full disk. The valgrind setting stays at
// the default of RunOptions, unlike with kHelperTool.
testsupport::RunOutput RunTool(const std::string& program, const std::vector<std::string>& args,
                           const std::string& dir, const std::string& stdin_data = "",
                           long long file_size_limit = -1) {
  return testsupport::RunProgram(program, args, dir, stdin_data,
                                 {.file_size_limit = file_size_limit});
}

// ASSERT_EQ returns from this helper alone. A caller goes on after a failure, so it must cope with
// an output file that was not made.
void RunMapOk(const std::vector<std::string>& args, const std::string& dir) {
  const auto run = testsupport::RunMap(args, dir);
  ASSERT_EQ(run.status, 0) << run.out;
}

// What a decoded bitmap that map /B wrote shows: size, indexes top row first, and the
// colour table as red, green, blue.
struct Shown {
  // Pillow's name for a picture of palette indexes. FromBitmap leaves it as it is, and FromPillow
  // replaces it with the mode Pillow reports.
  std::string mode = "P";
  unsigned width = 0;
  unsigned height = 0;
  Bytes palette;
  Bytes pixels;
};

// Reads four bytes, lowest first: 40 01 00 00 (hex) gives 0x40 + 0x100 = 320. The top byte is made
// unsigned before its shift, since a value of 0x80 or more would not fit a signed int after 24
// places.
std::uint32_t Long(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8U | b[at + 2] << 16U | static_cast<std::uint32_t>(b[at + 3]) << 24U;
}

// Reads an uncompressed 8-bit bitmap with 256 colours and rows stored bottom up. It does not check
// the header, so other kinds of bitmap would give wrong pixels without an error.
Shown FromBitmap(const Bytes& bmp) {
  Shown shown;
  shown.width = Long(bmp, 18);
  shown.height = Long(bmp, 22);
  for (std::size_t i = 0; i < 256; ++i) {
    // The colour table follows the 14-byte file header and the 40-byte info header. Its entries
    // are blue, green, red and a fourth byte that is skipped, so the three are turned round here.
    const std::size_t at = 54 + 4 * i;
    shown.palette.insert(shown.palette.end(), {bmp[at + 2], bmp[at + 1], bmp[at]});
  }
  // Bitmap rows are padded to a multiple of four bytes: a width of 5 gives (5 + 3) / 4 * 4 = 8.
  const std::size_t stride = (shown.width + 3) / 4 * 4;
  for (unsigned row = 0; row < shown.height; ++row) {
    // Pixels start at 54 + 4 * 256 = 1078, with the bottom row first. In a 5 x 2 picture the top
    // row is therefore at 1078 + 1 * 8 = 1086. Just width bytes are copied, which leaves the
    // padding out.
    const std::size_t at = 1078 + (shown.height - 1 - row) * stride;
    shown.pixels.insert(shown.pixels.end(), bmp.begin() + static_cast<std::ptrdiff_t>(at),
                        bmp.begin() + static_cast<std::ptrdiff_t>(at + shown.width));
  }
  return shown;
}

Bytes FromHex(const std::string& hex) {
  return testsupport::Hex(hex);
}

// The PNG file as Pillow reads it.
Shown FromPillow(const std::string& path) {
  static const char* const kScript =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "im.load()\n"
      "print(im.mode, im.size[0], im.size[1])\n"
      "print(bytes(im.getpalette() or []).hex() or '-')\n"
      "print(im.tobytes().hex())\n";
  const auto run = testsupport::RunProgram(kPython, {"-c", kScript, path}, "/", "", kHelperTool);
  EXPECT_EQ(run.status, 0) << run.err;
  Shown shown;
  const std::size_t first_end = run.out.find('\n');
  const std::size_t second_end = run.out.find('\n', first_end + 1);
  std::istringstream first_line(run.out.substr(0, first_end));
  if (first_end == std::string::npos || second_end == std::string::npos ||
      !(first_line >> shown.mode >> shown.width >> shown.height)) {
    ADD_FAILURE() << "Pillow said: " << run.out << run.err;
    return shown;
  }
  shown.palette = FromHex(run.out.substr(first_end + 1, second_end - first_end - 1));
  shown.pixels = FromHex(run.out.substr(second_end + 1));
  return shown;
}

void ExpectPngShows(const std::string& png_path, const Shown& expected) {
  if (HavePngcheck()) {
    const auto check = testsupport::RunProgram("/usr/bin/pngcheck", {"-q", png_path}, "/", "",
                                                kHelperTool);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  if (!HavePillow()) return;
  const Shown shown = FromPillow(png_path);
  EXPECT_EQ(shown.mode, "P");
  EXPECT_EQ(shown.width, expected.width);
  EXPECT_EQ(shown.height, expected.height);
  EXPECT_EQ(shown.pixels, expected.pixels);
  // The PLTE may stop after the largest index the picture uses: its entries are the first
  // of the bitmap's colour table, and every pixel has one.
  ASSERT_LE(shown.palette.size(), expected.palette.size());
  EXPECT_EQ(shown.palette, Bytes(expected.palette.begin(),
                                 expected.palette.begin() +
                                     static_cast<std::ptrdiff_t>(shown.palette.size())));
  std::uint8_t largest = 0;
  for (const std::uint8_t index : shown.pixels) largest = std::max(largest, index);
  EXPECT_LT(3U * largest, shown.palette.size());
}

// ---- PNG files made here, and edited as an editor that keeps unknown chunks would.

using pngtest::BigEndian;
using pngtest::Crc;

// Where the chunk of this type begins (its length field), or 0.
std::size_t FindChunk(const Bytes& png, const char* type) {
  // Starts after the 8-byte signature. A step is the data length plus 12 bytes for length, type
  // and CRC: IHDR at 8 has 13 bytes of data, so the next chunk is at 33. As no chunk can begin at
  // 0, that value is free to mean "not found"; the callers here count on the chunk being there.
  for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + BigEndian(png, at)) {
    if (std::memcmp(png.data() + at + 4, type, 4) == 0) return at;
  }
  return 0;
}

// The file with byte offset of a chunk's data set to value, and the chunk's CRC made anew.
Bytes WithChunkByte(Bytes png, const char* type, std::size_t offset, std::uint8_t value) {
  const std::size_t at = FindChunk(png, type);
  png[at + 8 + offset] = value;
  const std::size_t length = BigEndian(png, at);
  const std::uint32_t crc = Crc(png.data() + at + 4, length + 4);
  for (int i = 0; i < 4; ++i) {
    png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24U - 8U * i));
  }
  return png;
}

Bytes WithPlteEntry(Bytes png, unsigned index, Rgb colour) {
  png = WithChunkByte(std::move(png), "PLTE", 3 * index, colour.red);
  png = WithChunkByte(std::move(png), "PLTE", 3 * index + 1, colour.green);
  return WithChunkByte(std::move(png), "PLTE", 3 * index + 2, colour.blue);
}

// A PNG file written by libspng from rows already in the file's form.
Bytes MakePng(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type,
              std::uint8_t depth, const Bytes& rows, const std::vector<Rgb>& plte = {}) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Keeps the encoded file in memory, which spng_get_png_buffer below depends on.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = depth;
  ihdr.color_type = colour_type;
  spng_set_ihdr(ctx, &ihdr);
  // An indexed picture must have a PLTE chunk. The truecolour caller passes no table and gets
  // none.
  if (!plte.empty()) {
    spng_plte table{};
    table.n_entries = static_cast<std::uint32_t>(plte.size());
    for (std::size_t i = 0; i < plte.size(); ++i) {
      table.entries[i].red = plte[i].red;
      table.entries[i].green = plte[i].green;
      table.entries[i].blue = plte[i].blue;
    }
    spng_set_plte(ctx, &table);
  }
  // SPNG_FMT_PNG takes the rows in the layout of the file, without conversion, so the caller packs
  // pixels of less than 8 bits and starts each row on a new byte: 3 pixels of 4 bits take 2 bytes.
  // FINALIZE also writes the closing IEND chunk.
  EXPECT_EQ(spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
            0);
  std::size_t size = 0;
  int error = 0;
  // This call hands the buffer over to the caller. It is copied and then freed here, as
  // spng_ctx_free no longer does it.
  auto* data = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
  Bytes png(data, data + size);
  std::free(data);  // NOLINT(cppcoreguidelines-no-malloc): libspng's buffer
  spng_ctx_free(ctx);
  return png;
}

// A PNG file of another program: 4-bit indexes, three PLTE entries, no records chunk.
Bytes PlainPng() {
  return MakePng(3, 2, SPNG_COLOR_TYPE_INDEXED, 4, {0x01, 0x20, 0x21, 0x00},
                 {{255, 0, 0}, {0, 130, 0}, {3, 2, 1}});
}

// ---- Expected MAP files, made by mapkit_encode (as map /E writes them).

using pngtest::Decoded;
using pngtest::Encoded;

// Multiplies by four, so 63 becomes 252 and not 255. Entry {40, 20, 10} of PaletteFile thus shows
// as {160, 80, 40}, the first colour of kTrueColours.
std::uint8_t Eight(std::uint8_t six) {
  return static_cast<std::uint8_t>(six << 2U);
}

// The nearest entry first..last of an M0 content, by a plain search.
std::uint8_t Nearest(const std::uint8_t* m0, Rgb colour) {
  unsigned best = m0[0];
  long best_distance = -1;
  // The counter is wider than a byte on purpose: with a last entry of 255, a std::uint8_t would
  // wrap to 0 and the loop would not end.
  for (unsigned i = m0[0]; i <= m0[1]; ++i) {
    const std::uint8_t* triple = m0 + 2 + 3 * i;
    const long red = Eight(triple[0]) - colour.red;
    const long green = Eight(triple[1]) - colour.green;
    const long blue = Eight(triple[2]) - colour.blue;
    const long distance = red * red + green * green + blue * blue;
    // The negative start value means that nothing has been measured yet. The strict comparison
    // keeps the lower index on a tie, so entry 3 wins over entry 7 of the same colour.
    if (best_distance < 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return static_cast<std::uint8_t>(best);
}

// ---- Round trips.

struct RoundTripCase {
  const char* name;
  Bytes map;
  // True for files map /E wrote: they come back identical. Others come back as
  // map /E /B /P writes them with the file itself as the palette file.
  bool written_by_map;
};

// Files that the map executable encodes from binary images, with and without the palette
// file's records.
Bytes EncodedByMap(const std::string& dir, const Bytes& pixels, unsigned grid_width,
                   const Bytes& palette_file) {
  WriteFile(dir + "/in.BIN", pixels);
  // The row count follows from the data: 1000 bytes with /W40 make 40 x 25.
  std::vector<std::string> args = {"in.BIN", "made.MAP", "/E", "/W" + std::to_string(grid_width)};
  if (!palette_file.empty()) {
    WriteFile(dir + "/records.MAP", palette_file);
    args.push_back("/Precords.MAP");
  }
  // Callers use one folder for several pictures, and RunMapOk does not stop this function when it
  // fails. Without the removal, a failed run could pass off the picture of the call before as its
  // own.
  std::remove((dir + "/made.MAP").c_str());
  RunMapOk(args, dir);
  return ReadFile(dir + "/made.MAP");
}

std::vector<RoundTripCase> RoundTripCases() {
  const std::string dir = testsupport::MakeScratchDir();
  const Bytes e0 = Chunk("E0", RandomBytes(258, 3));
  const Bytes m0 = Chunk("M0", M0Content(0, 255, 4));
  const Bytes m0_part = Chunk("M0", M0Content(16, 31, 5));
  const Bytes m0_content = M0Content(0, 255, 11);
  // 5 x 2, two 4-bit pixels a byte; the padding nibble of each row is dropped.
  const Bytes x1 = PixelChunk(5, 2, PackCodes({0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}), 11, '1');
  return {
      {"no records", EncodedByMap(dir, RandomBytes(16, 1), 8, {}), true},
      {"E0 and M0", EncodedByMap(dir, RandomBytes(1000, 2), 40, Concat({e0, m0})), true},
      {"M0 of entries 16 to 31", EncodedByMap(dir, RandomBytes(90, 6, 40), 9, m0_part), true},
      {"E0 alone", EncodedByMap(dir, RandomBytes(77, 7), 11, e0), true},
      {"width 1", EncodedByMap(dir, RandomBytes(200, 8), 1, m0), true},
      {"width 320, one row", EncodedByMap(dir, RandomBytes(320, 9), 320, e0), true},
      {"full 320 x 200", EncodedByMap(dir, RandomBytes(64000, 10), 320, Concat({m0, e0})), true},
      {"X1 picture", Concat({e0, x1}), false},
      // An M0 chunk of 100 bytes: the rest of the record keeps the built-in palette.
      {"partial M0 record",
       Concat({Chunk("M0", Bytes(m0_content.begin(), m0_content.begin() + 100)),
               PixelChunk(4, 1, PackCodes({1, 0x90, 4}))}),
       false},
  };
}

// The bitmap that map itself writes is the reference for the picture, so the PNG file is judged by
// something other than maptopng. The way back is then compared byte for byte.
TEST(PngRoundTrip, MapToPngToMapGivesTheFileBackAndPngReadersSeeThePicture) {
  for (const RoundTripCase& test : RoundTripCases()) {
    SCOPED_TRACE(test.name);
    // A new folder per case keeps the outputs of one case from being found as existing files by
    // the next.
    const std::string dir = testsupport::MakeScratchDir();
    WriteFile(dir + "/IN.MAP", test.map);
    RunMapOk({"IN.MAP", "IN.BMP", "/B"}, dir);
    const auto to_png = RunTool(kMapToPng, {"IN.MAP"}, dir);
    // A failed ASSERT ends the whole test, so the cases after this one are not run.
    ASSERT_EQ(to_png.status, 0) << to_png.err;
    EXPECT_EQ(to_png.err, "");
    EXPECT_EQ(to_png.out, "");
    ExpectPngShows(dir + "/IN.PNG", FromBitmap(ReadFile(dir + "/IN.BMP")));

    const auto to_map = RunTool(kPngToMap, {"-o", "OUT.MAP", "IN.PNG"}, dir);
    ASSERT_EQ(to_map.status, 0) << to_map.err;
    EXPECT_EQ(to_map.err, "");
    Bytes expected = test.map;
    if (!test.written_by_map) {
      // The expected file is encoded from the bitmap, with the original file supplying the
      // records. The EXPECT_NE below makes sure that such a case really differs from its input, as
      // otherwise it would belong with the files marked true.
      RunMapOk({"IN.BMP", "EXPECTED.MAP", "/E", "/B", "/PIN.MAP"}, dir);
      expected = ReadFile(dir + "/EXPECTED.MAP");
      EXPECT_NE(expected, test.map);
    }
    EXPECT_EQ(ReadFile(dir + "/OUT.MAP"), expected);

    // Once a file is as map /E writes it, a round trip changes nothing.
    ASSERT_EQ(RunTool(kMapToPng, {"-o", "AGAIN.png", "OUT.MAP"}, dir).status, 0);
    ASSERT_EQ(RunTool(kPngToMap, {"-o", "AGAIN.MAP", "AGAIN.png"}, dir).status, 0);
    EXPECT_EQ(ReadFile(dir + "/AGAIN.MAP"), expected);
  }
}

// first, then rest.
std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// PNG files that an earlier maptopng wrote (records chunk of the first form, PLTE of 256
// entries, 8-bit rows) give the MAP files they gave then, and today's maptopng, from the
// same MAP file and palette file, makes PNG files that give the same.
TEST(PngRoundTrip, FilesOfEarlierVersionsAndTodaysGiveTheSameMapFiles) {
  const std::string fixtures = std::string(MAP_SOURCE_DIR) + "/tests/png/before/";
  struct Case {
    const char* name;   // NAME.png the earlier PNG file, NAME.map what pngtomap made of it
    const char* input;  // the MAP file it was made from
    std::vector<std::string> options = {};
  };
  const Case cases[] = {
      {"e0m0", "e0m0.map"},
      {"plain", "plain.map"},
      {"x1", "x1-in.map"},
      {"cut", "cut-in.map"},
      {"recoloured", "e0m0.map", {"-p", fixtures + "pal.map"}},
  };
  const std::string dir = testsupport::MakeScratchDir();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string name = test.name;
    const Bytes expected = ReadFile(fixtures + name + ".map");
    const auto earlier = RunTool(kPngToMap, {"-fo", "OUT.MAP", fixtures + name + ".png"}, dir);
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    EXPECT_EQ(earlier.err, "");
    EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/OUT.MAP"), expected));

    const auto today =
        RunTool(kMapToPng, Then(test.options, {"-fo", "NOW.png", fixtures + test.input}), dir);
    ASSERT_EQ(today.status, 0) << today.err;
    ASSERT_EQ(RunTool(kPngToMap, {"-fo", "NOW.MAP", "NOW.png"}, dir).status, 0);
    EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/NOW.MAP"), expected));
  }
}

// The folder of the size benchmark, mixed kinds and sizes, with and without records: every
// MAP file comes back byte for byte, pngcheck passes every PNG file, and Pillow reads each
// as the picture (mode P, the indexes, the colours of the bitmap map /B writes).
TEST(PngRoundTrip, TheBenchmarkFolderComesBackWhole) {
  const std::string dir = testsupport::MakeScratchDir();
  for (const char* folder : {"/maps", "/pngs", "/bmps"}) {
    std::filesystem::create_directory(dir + folder);
  }
  const std::string count = testsupport::UnderValgrind() ? "120" : "1200";
  ASSERT_EQ(
      testsupport::RunProgram(PNG_TEST_PICTURES, {"maps", count}, dir, "", kHelperTool).status, 0);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/maps")) {
    names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(std::to_string(names.size()), count);

  std::vector<std::string> maps;
  std::vector<std::string> pngs;
  for (const std::string& name : names) {
    maps.push_back("maps/" + name + ".MAP");
    pngs.push_back("pngs/" + name + ".PNG");
  }
  const auto path = [&dir](const char* folder, const std::string& name, const char* extension) {
    std::string path = dir;
    path.append("/").append(folder).append("/").append(name).append(extension);
    return path;
  };
  const auto to_png = RunTool(kMapToPng, maps, dir);
  ASSERT_EQ(to_png.status, 0) << to_png.err;
  for (const std::string& name : names) {
    std::filesystem::rename(path("maps", name, ".PNG"), path("pngs", name, ".PNG"));
  }
  const auto to_map = RunTool(kPngToMap, pngs, dir);
  ASSERT_EQ(to_map.status, 0) << to_map.err;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Bytes map = ReadFile(path("maps", name, ".MAP"));
    EXPECT_TRUE(testsupport::SameBytes(ReadFile(path("pngs", name, ".MAP")), map));
    // The bitmap that map /B writes, for Pillow to compare with.
    const auto picture = Decoded(map);
    Bytes bmp(mapkit_bitmap_size(picture->width, picture->height, 0));
    std::size_t written = 0;
    ASSERT_EQ(mapkit_write_bitmap(picture.get(), 0, bmp.data(), bmp.size(), &written), MAPKIT_OK);
    WriteFile(path("bmps", name, ".BMP"), bmp);
  }

  if (HavePngcheck()) {
    const auto check = testsupport::RunProgram("/usr/bin/pngcheck", Then({"-q"}, pngs), dir,
                                               "", kHelperTool);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  if (!HavePillow()) return;
  static const char* const kScript =
      "import sys\n"
      "from PIL import Image\n"
      "bad = 0\n"
      "for name in sys.argv[1:]:\n"
      "    png = Image.open('pngs/' + name + '.PNG')\n"
      "    bmp = Image.open('bmps/' + name + '.BMP')\n"
      "    plte = bytes(png.getpalette() or [])\n"
      "    pixels = png.tobytes()\n"
      "    if (png.mode != 'P' or png.size != bmp.size or pixels != bmp.tobytes() or\n"
      "            plte != bytes(bmp.getpalette())[:len(plte)] or 3 * max(pixels) >= len(plte)):\n"
      "        print(name, png.mode, png.size, len(plte))\n"
      "        bad += 1\n"
      "print('differ:', bad)\n";
  const auto pillow = testsupport::RunProgram(kPython, Then({"-c", kScript}, names), dir, "",
                                              kHelperTool);
  EXPECT_EQ(pillow.status, 0) << pillow.err;
  EXPECT_EQ(pillow.out, "differ: 0\n");
}

// ---- The command-line table.

// Files every case starts with.
struct Seeds {
  Bytes pic;        // 8 x 2 with E0 and M0 (entries 0 to 99), as map /E writes it
  Bytes pic_png;    // what maptopng makes of it
  Bytes palette;    // E0 and M0 (entries 2 to 9, 3 and 7 the same colour)
  Bytes truecolour; // 4 x 2 RGB
};

// Two pixels of greyscale with alpha and of RGBA: the alpha values are not looked at.
const Bytes kGreyAlpha = {160, 0, 7, 255};
const Bytes kRgba = {12, 200, 99, 0, 160, 80, 40, 128};

Bytes EmptyPaletteFile() {
  Bytes m0 = M0Content(9, 2, 27);
  return Concat({Chunk("E0", RandomBytes(258, 28)), Chunk("M0", m0)});
}

Bytes PaletteFile() {
  Bytes m0 = M0Content(2, 9, 21);
  // Times four this is {160, 80, 40}. Entry i starts at 2 + 3 * i, so the two copies go to offsets
  // 11 and 23.
  const std::uint8_t same[3] = {40, 20, 10};
  std::memcpy(&m0[2 + 3 * 3], same, 3);
  std::memcpy(&m0[2 + 3 * 7], same, 3);
  return Concat({Chunk("E0", RandomBytes(258, 22)), Chunk("M0", m0)});
}

// Colours in the palette (entry 3's, which entry 7 shares), off it, and out of its range.
const std::vector<Rgb> kTrueColours = {{160, 80, 40}, {0, 0, 0},   {255, 255, 255}, {161, 79, 41},
                                       {12, 200, 99}, {252, 0, 0}, {1, 2, 3},       {160, 80, 40}};

// Entry 5 of the picture's PNG palette with one component changed.
Rgb Entry5(const Seeds& seeds) {
  const auto picture = Decoded(seeds.pic);
  const std::uint8_t* triple = picture->m0 + 2 + 3 * 5;
  return {Eight(triple[0]), Eight(triple[1]), Eight(triple[2])};
}
Rgb RedEdited(const Seeds& seeds) {
  Rgb colour = Entry5(seeds);
  colour.red ^= 0x80;
  return colour;
}
Rgb BlueEdited(const Seeds& seeds) {
  Rgb colour = Entry5(seeds);
  colour.blue ^= 0x80;
  return colour;
}

// The PNG file with its records chunk's CRC spoilt, and what it gives without the chunk.
Bytes WithDamagedRecords(Bytes png) {
  const std::size_t at = FindChunk(png, "maPr");
  png[at + 8 + BigEndian(png, at)] ^= 0x01;
  return png;
}
Bytes WithoutRecords(const Bytes& png) {
  const std::size_t at = FindChunk(png, "maPr");
  Bytes stripped(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at));
  stripped.insert(stripped.end(),
                  png.begin() + static_cast<std::ptrdiff_t>(at + 12 + BigEndian(png, at)),
                  png.end());
  return stripped;
}

std::string PrepareFolder(Seeds& seeds) {
  std::string dir = testsupport::MakeScratchDir();
  const Bytes records =
      Concat({Chunk("E0", RandomBytes(258, 23)), Chunk("M0", M0Content(0, 99, 24))});
  seeds.pic = EncodedByMap(dir, RandomBytes(16, 25, 100), 8, records);
  std::remove((dir + "/in.BIN").c_str());
  std::remove((dir + "/made.MAP").c_str());
  std::remove((dir + "/records.MAP").c_str());
  seeds.palette = PaletteFile();
  Bytes rgb;
  for (const Rgb& c : kTrueColours) rgb.insert(rgb.end(), {c.red, c.green, c.blue});
  seeds.truecolour = MakePng(4, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, rgb);

  WriteFile(dir + "/PIC.MAP", seeds.pic);
  WriteFile(dir + "/pic.map", seeds.pic);
  WriteFile(dir + "/NOEXT", seeds.pic);
  WriteFile(dir + "/-dash.MAP", seeds.pic);
  WriteFile(dir + "/pal.MAP", seeds.palette);
  WriteFile(dir + "/nopal.MAP", EmptyPaletteFile());
  WriteFile(dir + "/cutpal.MAP", Bytes(seeds.palette.begin(), seeds.palette.end() - 100));
  WriteFile(dir + "/trick.png", seeds.pic);
  WriteFile(dir + "/.hidden", seeds.pic);
  WriteFile(dir + "/ROWLESS.MAP", PixelChunk(0, 5, PackCodes({1, 0x90, 4})));
  WriteFile(dir + "/OLD.MAP", seeds.pic);
  WriteFile(dir + "/OLD.PNG", std::string("old"));
  // A picture whose data stops after a few codes.
  const Bytes big = EncodedByMap(dir, RandomBytes(3200, 26), 320, {});
  WriteFile(dir + "/CUT.MAP", Bytes(big.begin(), big.begin() + 300));
  std::remove((dir + "/in.BIN").c_str());
  std::remove((dir + "/made.MAP").c_str());
  WriteFile(dir + "/EMPTY.MAP", Bytes{});
  WriteFile(dir + "/WIDE.MAP", PixelChunk(321, 1, PackCodes({1, 0x90, 4})));

  const auto made = RunTool(kMapToPng, {"-o", "GOOD.PNG", "PIC.MAP"}, dir);
  EXPECT_EQ(made.status, 0) << made.err;
  seeds.pic_png = ReadFile(dir + "/GOOD.PNG");
  WriteFile(dir + "/KEEP.PNG", seeds.pic_png);
  WriteFile(dir + "/BADREC.PNG", WithDamagedRecords(seeds.pic_png));
  WriteFile(dir + "/RED.PNG", WithPlteEntry(seeds.pic_png, 5, RedEdited(seeds)));
  WriteFile(dir + "/BLUE.PNG", WithPlteEntry(seeds.pic_png, 5, BlueEdited(seeds)));
  WriteFile(dir + "/KEEP.MAP", std::string("old"));
  WriteFile(dir + "/RGB.png", seeds.truecolour);
  WriteFile(dir + "/GA.png", MakePng(2, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, kGreyAlpha));
  WriteFile(dir + "/RGBA.png", MakePng(2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, kRgba));
  WriteFile(dir + "/NOTPNG.png", std::string("GIF89a, not a PNG file"));
  Bytes damaged = seeds.pic_png;
  damaged[FindChunk(damaged, "IDAT") + 10] ^= 0x40;
  WriteFile(dir + "/DAMAGED.png", damaged);
  // The records chunk's compressed records cut off by a wrong zlib header.
  WriteFile(dir + "/BADFORM.png", WithChunkByte(seeds.pic_png, "maPr", 5, 0x00));
  WriteFile(dir + "/BIG.png", MakePng(321, 1, SPNG_COLOR_TYPE_INDEXED, 8, Bytes(321), {{1, 2, 3}}));
  // 64,001 pixels in rows of 1: narrow enough, but one pixel too many.
  WriteFile(dir + "/TALL.png",
            MakePng(1, 64001, SPNG_COLOR_TYPE_INDEXED, 8, Bytes(64001), {{1, 2, 3}}));
  return dir;
}

// What a file must be after a case.
struct Expect {
  enum Kind { kAbsent, kBytes, kPng };
  Kind kind;
  Bytes bytes = {};
};
Expect Absent() {
  return {Expect::kAbsent};
}
Expect Holds(Bytes bytes) {
  return {Expect::kBytes, std::move(bytes)};
}
Expect APng() {
  return {Expect::kPng};
}

struct CliCase {
  const char* name;
  const std::string* program;
  std::vector<std::string> args;
  // 0 when everything converted, a warning included; 1 for a wrong command line, which also prints
  // the hint; 2 when a file could not be read, converted or written, even if other files of the
  // same run were converted.
  int status;
  std::string err;
  // Files not named here are still checked by name: one that appears or disappears fails the case.
  // Their contents are not compared.
  std::map<std::string, Expect> files = {};
  std::string out = "";
  std::string stdin_data = "";
  // The table uses 200 bytes for maptopng and 50 for pngtomap. A limit has to be smaller than the
  // output, or the write would succeed and the case would test nothing.
  long long file_size_limit = -1;
};

const char kHint[] = "Try 'maptopng --help' for more information.\n";
const char kPngHint[] = "Try 'pngtomap --help' for more information.\n";

bool IsPng(const Bytes& bytes) {
  return bytes.size() > 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
}

std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::vector<CliCase> CliCases(const Seeds& seeds) {
  // The PNG file edited as a paint program that keeps unknown chunks would: entry 5 changed.
  // Its MAP file gets an M0 made from the PLTE (which ends at the largest index used) and
  // the E0 of the records chunk.
  const unsigned plte_entries = BigEndian(seeds.pic_png, FindChunk(seeds.pic_png, "PLTE")) / 3;
  EXPECT_LT(plte_entries, 100U);
  const auto edited_map_for = [&seeds, plte_entries](Rgb colour) {
    auto edited_picture = Decoded(seeds.pic);
    auto& m0 = edited_picture->m0;
    for (unsigned i = plte_entries; i < 256; ++i) std::memset(&m0[2 + 3 * i], 0, 3);
    m0[1] = static_cast<std::uint8_t>(plte_entries - 1);
    const auto six = [](unsigned eight) { return static_cast<std::uint8_t>(std::min(63U, (eight + 2) / 4)); };
    m0[2 + 3 * 5] = six(colour.red);
    m0[2 + 3 * 5 + 1] = six(colour.green);
    m0[2 + 3 * 5 + 2] = six(colour.blue);
    edited_picture->m0_length = 770;
    return Encoded(*edited_picture);
  };
  const Bytes edited_map = edited_map_for({255, 5, 1});
  const Bytes red_edited_map = edited_map_for(RedEdited(seeds));
  const Bytes blue_edited_map = edited_map_for(BlueEdited(seeds));

  // --remap: every index to the palette entry nearest its colour, the palette file's records.
  auto remapped = Decoded(seeds.pic);
  auto palette = std::make_unique<mapkit_picture>();
  mapkit_read_chunks(seeds.palette.data(), seeds.palette.size(), palette.get());
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t* triple = remapped->m0 + 2 + 3 * remapped->pixels[i];
    remapped->pixels[i] =
        Nearest(palette->m0, {Eight(triple[0]), Eight(triple[1]), Eight(triple[2])});
  }
  std::memcpy(remapped->e0, palette->e0, sizeof palette->e0);
  std::memcpy(remapped->m0, palette->m0, sizeof palette->m0);
  auto kept = Decoded(seeds.pic);
  std::memcpy(kept->e0, palette->e0, sizeof palette->e0);
  std::memcpy(kept->m0, palette->m0, sizeof palette->m0);

  // A palette file whose M0 has no entries (first index above the last).
  auto no_entries = Decoded(seeds.pic);
  mapkit_picture empty_palette;
  const Bytes empty_palette_file = EmptyPaletteFile();
  mapkit_read_chunks(empty_palette_file.data(), empty_palette_file.size(), &empty_palette);
  std::memcpy(no_entries->e0, empty_palette.e0, sizeof empty_palette.e0);
  std::memcpy(no_entries->m0, empty_palette.m0, sizeof empty_palette.m0);
  no_entries->e0_length = empty_palette.e0_length;
  no_entries->m0_length = empty_palette.m0_length;

  // What pngtomap makes of the PNG file without its records chunk.
  const std::string scratch = testsupport::MakeScratchDir();
  WriteFile(scratch + "/in.png", WithoutRecords(seeds.pic_png));
  EXPECT_EQ(RunTool(kPngToMap, {"-o", "out.map", "in.png"}, scratch).status, 0);
  const Bytes without_records = ReadFile(scratch + "/out.map");

  auto drawn = Decoded(seeds.pic);
  drawn->width = 4;
  drawn->height = 2;
  for (std::size_t i = 0; i < kTrueColours.size(); ++i) {
    drawn->pixels[i] = Nearest(palette->m0, kTrueColours[i]);
  }
  std::memcpy(drawn->e0, palette->e0, sizeof palette->e0);
  std::memcpy(drawn->m0, palette->m0, sizeof palette->m0);
  const Bytes drawn_map = Encoded(*drawn);
  // Entry 3's colour goes to 3, not to 7, which has the same colour.
  EXPECT_EQ(drawn->pixels[0], 3);
  EXPECT_EQ(drawn->pixels[7], 3);
  drawn->width = 2;
  drawn->height = 1;
  drawn->pixels[0] = Nearest(palette->m0, {160, 160, 160});
  drawn->pixels[1] = Nearest(palette->m0, {7, 7, 7});
  const Bytes grey_map = Encoded(*drawn);
  drawn->pixels[0] = Nearest(palette->m0, {12, 200, 99});
  drawn->pixels[1] = Nearest(palette->m0, {160, 80, 40});
  const Bytes rgba_map = Encoded(*drawn);

  // What pngtomap makes of PlainPng().
  auto plain = std::make_unique<mapkit_picture>();
  mapkit_picture_init(plain.get());
  plain->width = 3;
  plain->height = 2;
  const std::uint8_t plain_pixels[6] = {0, 1, 2, 2, 1, 0};
  std::memcpy(plain->pixels, plain_pixels, 6);
  std::memset(plain->m0, 0, sizeof plain->m0);
  const std::uint8_t plain_m0[11] = {0, 2, 63, 0, 0, 0, 33, 0, 1, 1, 0};
  std::memcpy(plain->m0, plain_m0, sizeof plain_m0);
  plain->m0_length = 770;

  const std::string pic = AsString(seeds.pic);
  const std::string rgb_refusal =
      "pngtomap: RGB.png: truecolour PNG file: give the palette to map its colours to with -p "
      "PALETTE.MAP\n";
  return {
      // maptopng
#ifndef _WIN32
      {"names after the input's extension", &kMapToPng, {"PIC.MAP", "pic.map", "NOEXT"}, 0, "",
       {{"PIC.PNG", APng()}, {"pic.png", APng()}, {"NOEXT.png", APng()}}},
#else
      // PIC.MAP and pic.map are one file there.
      {"names after the input's extension", &kMapToPng, {"PIC.MAP", "NOEXT"}, 0, "",
       {{"PIC.PNG", APng()}, {"NOEXT.png", APng()}}},
#endif
      {"an existing output stays without -f", &kMapToPng, {"OLD.MAP", "PIC.MAP"}, 2,
       "maptopng: OLD.PNG: exists; give -f to replace it\n",
       {{"OLD.PNG", Holds(Text("old"))}, {"PIC.PNG", APng()}}},
      {"-f replaces it", &kMapToPng, {"-f", "OLD.MAP"}, 0, "", {{"OLD.PNG", APng()}}},
      {"refusals, and the files after them still convert", &kMapToPng,
       {"EMPTY.MAP", "WIDE.MAP", "MISSING.MAP", "PIC.MAP"}, 2,
       "maptopng: EMPTY.MAP: no pixels to convert (0 x 0); a PNG file cannot hold an empty "
       "picture\n"
       "maptopng: WIDE.MAP: unsupported picture size 321 x 1 (at most 320 pixels a row and "
       "64,000 in all)\n"
       "maptopng: MISSING.MAP: cannot read: No such file or directory\n",
       {{"EMPTY.PNG", Absent()}, {"WIDE.PNG", Absent()}, {"MISSING.PNG", Absent()},
        {"PIC.PNG", APng()}}},
      {"after an unreadable file the next converts its own bytes", &kMapToPng,
       {"PIC.MAP", "MISSING.MAP", "NOEXT"}, 2,
       "maptopng: MISSING.MAP: cannot read: No such file or directory\n",
       {{"PIC.PNG", Holds(seeds.pic_png)}, {"MISSING.PNG", Absent()},
        {"NOEXT.png", Holds(seeds.pic_png)}}},
      {"rows of no pixels", &kMapToPng, {"ROWLESS.MAP"}, 2,
       "maptopng: ROWLESS.MAP: no pixels to convert (0 x 5); a PNG file cannot hold an empty "
       "picture\n",
       {{"ROWLESS.PNG", Absent()}}},
      {"a name that begins with a dot is not all extension", &kMapToPng, {".hidden"}, 0, "",
       {{".hidden.png", Holds(seeds.pic_png)}}},
      {"its own input is never written over, -f or not", &kMapToPng, {"-f", "trick.png"}, 2,
       "maptopng: trick.png: is the input file itself; name another output with -o\n",
       {{"trick.png", Holds(seeds.pic)}}},
      {"its own input by another name", &kPngToMap, {"-o", "./GOOD.PNG", "GOOD.PNG"}, 2,
       "pngtomap: ./GOOD.PNG: is the input file itself; name another output with -o\n",
       {{"GOOD.PNG", Holds(seeds.pic_png)}}},
      {"a palette file cut short converts with a warning", &kMapToPng,
       {"-p", "cutpal.MAP", "PIC.MAP"}, 0,
       "maptopng: cutpal.MAP: warning: a chunk of the palette file is cut short\n",
       {{"PIC.PNG", APng()}}},
      {"a picture cut short converts with a warning", &kMapToPng, {"CUT.MAP"}, 0,
       "maptopng: CUT.MAP: warning: the data ends before the picture does; the rest is zeros\n",
       {{"CUT.PNG", APng()}}},
      {"-o -: the PNG file on standard output", &kMapToPng, {"-o", "-", "PIC.MAP"}, 0, "",
       {{"PIC.PNG", Absent()}}, AsString(seeds.pic_png)},
      {"- reads standard input, writes standard output", &kMapToPng, {"-"}, 0, "", {},
       AsString(seeds.pic_png), pic},
      {"-o names the output", &kMapToPng, {"-fvo", "GOOD.PNG", "PIC.MAP"}, 0,
       "PIC.MAP -> GOOD.PNG: 8 x 2, " + std::to_string(seeds.pic_png.size()) + " bytes\n",
       {{"GOOD.PNG", Holds(seeds.pic_png)}, {"PIC.PNG", Absent()}}},
      // Names are UTF-8 (on Windows the tools take their command line as UTF-16).
      {"a name beyond ASCII", &kPngToMap, {"-o", "Größe.MAP", "GOOD.PNG"}, 0, "",
       {{"Größe.MAP", Holds(seeds.pic)}}},
      {"-- before a name that begins with -", &kMapToPng, {"--", "-dash.MAP"}, 0, "",
       {{"-dash.PNG", Holds(seeds.pic_png)}}},
      {"without --, it is an option", &kMapToPng, {"-dash.MAP"}, 1,
       std::string("maptopng: unknown option -d\n") + kHint},
      {"-o with two files", &kMapToPng, {"-o", "X.png", "PIC.MAP", "pic.map"}, 1,
       std::string("maptopng: -o names the output of one input file, not of 2\n") + kHint,
       {{"X.png", Absent()}}},
      {"no file", &kMapToPng, {"-f"}, 1, std::string("maptopng: no input file\n") + kHint},
      {"-p without its argument", &kMapToPng, {"-p"}, 1,
       std::string("maptopng: option -p needs an argument\n") + kHint},
      {"--remap is not an option of maptopng", &kMapToPng, {"--remap", "PIC.MAP"}, 1,
       std::string("maptopng: unknown option --remap\n") + kHint},
      // (Not NOPAL.MAP: on Windows that is nopal.MAP, which is there.)
      {"a palette file that is not there", &kMapToPng, {"-p", "ABSENT.MAP", "PIC.MAP"}, 2,
       "maptopng: ABSENT.MAP: cannot read the palette file: No such file or directory\n",
       {{"PIC.PNG", Absent()}}},
      {"a full disk leaves the old file and no partial one", &kMapToPng, {"-f", "OLD.MAP"}, 2,
       "maptopng: OLD.PNG: cannot write: File too large\n", {{"OLD.PNG", Holds(Text("old"))}},
       "", "", 200},
      {"a full disk leaves no file", &kMapToPng, {"PIC.MAP"}, 2,
       "maptopng: PIC.PNG: cannot write: File too large\n", {{"PIC.PNG", Absent()}}, "", "",
       200},

      // pngtomap
      {"the PNG file of maptopng gives the MAP file back", &kPngToMap, {"GOOD.PNG"}, 0, "",
       {{"GOOD.MAP", Holds(seeds.pic)}}},
      {"an edited PLTE gives an M0 of its colours", &kPngToMap, {"-o", "E.MAP", "EDITED.PNG"},
       0, "", {{"E.MAP", Holds(edited_map)}}},
      {"a PNG file of another program", &kPngToMap, {"plain.png"}, 0, "",
       {{"plain.map", Holds(Encoded(*plain))}}},
      {"a palette edited in red alone counts as edited", &kPngToMap, {"RED.PNG"}, 0, "",
       {{"RED.MAP", Holds(red_edited_map)}}},
      {"a palette edited in blue alone counts as edited", &kPngToMap, {"BLUE.PNG"}, 0, "",
       {{"BLUE.MAP", Holds(blue_edited_map)}}},
      {"a records chunk with a wrong CRC is dropped with a warning", &kPngToMap, {"BADREC.PNG"},
       0,
       "pngtomap: BADREC.PNG: warning: the maPr chunk is damaged (its CRC is wrong); its E0 and "
       "M0 records are dropped\n",
       {{"BADREC.MAP", Holds(without_records)}}},
      {"-p with an M0 of no entries: the indexes kept", &kPngToMap,
       {"-p", "nopal.MAP", "-o", "N.MAP", "GOOD.PNG"}, 0, "",
       {{"N.MAP", Holds(Encoded(*no_entries))}}},
      {"-p: the palette file's records, the indexes kept", &kPngToMap,
       {"-p", "pal.MAP", "-o", "K.MAP", "GOOD.PNG"}, 0, "", {{"K.MAP", Holds(Encoded(*kept))}}},
      {"--remap: indexes mapped by colour", &kPngToMap,
       {"--remap", "-ppal.MAP", "-o", "R.MAP", "GOOD.PNG"}, 0, "",
       {{"R.MAP", Holds(Encoded(*remapped))}}},
      {"truecolour mapped to the palette", &kPngToMap, {"-p", "pal.MAP", "RGB.png"}, 0, "",
       {{"RGB.map", Holds(drawn_map)}}},
      {"truecolour without a palette", &kPngToMap, {"RGB.png", "GOOD.PNG"}, 2, rgb_refusal,
       {{"RGB.map", Absent()}, {"GOOD.MAP", Holds(seeds.pic)}}},
      {"greyscale and RGBA mapped to the palette, alpha ignored", &kPngToMap,
       {"-vp", "pal.MAP", "GA.png", "RGBA.png"}, 0,
       "GA.png -> GA.map: 2 x 1, " + std::to_string(grey_map.size()) + " bytes\n" +
           "RGBA.png -> RGBA.map: 2 x 1, " + std::to_string(rgba_map.size()) + " bytes\n",
       {{"GA.map", Holds(grey_map)}, {"RGBA.map", Holds(rgba_map)}}},
      {"greyscale without a palette", &kPngToMap, {"GA.png"}, 2,
       "pngtomap: GA.png: greyscale PNG file: give the palette to map its colours to with -p "
       "PALETTE.MAP\n",
       {{"GA.map", Absent()}}},
      {"refusals", &kPngToMap,
       {"NOTPNG.png", "DAMAGED.png", "BADFORM.png", "BIG.png", "TALL.png", "NONE.png"}, 2,
       "pngtomap: NOTPNG.png: not a PNG file\n"
       "pngtomap: DAMAGED.png: damaged PNG file: " +
           std::string(spng_strerror(SPNG_EIDAT_STREAM)) +
           "\n"
           "pngtomap: BADFORM.png: damaged PNG file: its maPr chunk cannot be read\n"
           "pngtomap: BIG.png: picture of 321 x 1 pixels; a MAP file holds at most 320 a row "
           "and 64,000 in all\n"
           "pngtomap: TALL.png: picture of 1 x 64001 pixels; a MAP file holds at most 320 a row "
           "and 64,000 in all\n"
           "pngtomap: NONE.png: cannot read: No such file or directory\n",
       {{"NOTPNG.map", Absent()}, {"DAMAGED.map", Absent()}, {"BADFORM.map", Absent()},
        {"BIG.map", Absent()},
        {"TALL.map", Absent()}}},
      {"an existing output stays without -f", &kPngToMap, {"KEEP.PNG"}, 2,
       "pngtomap: KEEP.MAP: exists; give -f to replace it\n", {{"KEEP.MAP", Holds(Text("old"))}}},
      {"-f replaces it", &kPngToMap, {"-f", "KEEP.PNG"}, 0, "", {{"KEEP.MAP", Holds(seeds.pic)}}},
      {"- and -o -", &kPngToMap, {"-o", "-", "-"}, 0, "", {}, pic, AsString(seeds.pic_png)},
      {"--remap needs -p", &kPngToMap, {"--remap", "GOOD.PNG"}, 1,
       std::string("pngtomap: --remap needs a palette (-p)\n") + kPngHint,
       {{"GOOD.MAP", Absent()}}},
      {"a full disk leaves the old file", &kPngToMap, {"-f", "KEEP.PNG"}, 2,
       "pngtomap: KEEP.MAP: cannot write: File too large\n", {{"KEEP.MAP", Holds(Text("old"))}},
       "", "", 50},
  };
}

TEST(PngTools, CommandLines) {
  Seeds seeds;
  PrepareFolder(seeds);
  const std::vector<CliCase> cases = CliCases(seeds);
  for (const CliCase& test : cases) {
#ifdef _WIN32
    if (test.file_size_limit >= 0) continue;  // Windows has no file-size limit to set
#endif
    SCOPED_TRACE(test.name);
    const std::string dir = PrepareFolder(seeds);
    WriteFile(dir + "/EDITED.PNG", WithPlteEntry(seeds.pic_png, 5, {255, 5, 1}));
    WriteFile(dir + "/plain.png", PlainPng());
    const std::set<std::string> before = FilesIn(dir);
    const auto run = RunTool(*test.program, test.args, dir, test.stdin_data, test.file_size_limit);
    EXPECT_EQ(run.status, test.status);
    EXPECT_EQ(run.err, test.err);
    EXPECT_EQ(run.out, test.out);
    std::set<std::string> expected_names = before;
    for (const auto& file : test.files) {
      const std::string& name = file.first;
      const Expect& expect = file.second;
      std::string path = dir + "/";
      path += name;
      if (expect.kind == Expect::kAbsent) {
        EXPECT_FALSE(testsupport::Exists(path)) << name;
        expected_names.erase(name);
        continue;
      }
      expected_names.insert(name);
      ASSERT_TRUE(testsupport::Exists(path)) << name;
      if (expect.kind == Expect::kBytes) {
        EXPECT_EQ(ReadFile(path), expect.bytes) << name;
      } else {
        EXPECT_TRUE(IsPng(ReadFile(path))) << name;
      }
    }
    // Nothing else appeared: no temporary or partial file is left.
    EXPECT_EQ(FilesIn(dir), expected_names);
  }
}

#ifndef _WIN32
// FIFOs, /dev/null and /dev/full, and mount namespaces are POSIX's; the Windows devices are
// tried with map.exe's.
// Outputs that are not ordinary files: with -f a device or a FIFO is written into and
// stays what it was; no file takes its place and no temporary file is left.
TEST(PngTools, OutputsThatAreNotOrdinaryFilesAreWrittenInto) {
  Seeds seeds;
  const std::string dir = PrepareFolder(seeds);
  ASSERT_EQ(mkfifo((dir + "/FIFO.PNG").c_str(), 0644), 0);
  struct Case {
    const std::string* program;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string path;
  };
  const Case cases[] = {
      {&kMapToPng, {"-f", "-o", "/dev/null", "PIC.MAP"}, 0, "", "/dev/null"},
      {&kMapToPng, {"-o", "/dev/null", "PIC.MAP"}, 2,
       "maptopng: /dev/null: exists; give -f to replace it\n", "/dev/null"},
      {&kMapToPng, {"-f", "-o", "/dev/full", "PIC.MAP"}, 2,
       "maptopng: /dev/full: cannot write: No space left on device\n", "/dev/full"},
      {&kPngToMap, {"-f", "-o", "/dev/full", "GOOD.PNG"}, 2,
       "pngtomap: /dev/full: cannot write: No space left on device\n", "/dev/full"},
      // A FIFO that no one reads fails at once rather than waiting for a reader.
      {&kMapToPng, {"-f", "-o", "FIFO.PNG", "PIC.MAP"}, 2,
       "maptopng: FIFO.PNG: cannot write: No such device or address\n", dir + "/FIFO.PNG"},
  };
  const std::set<std::string> before = FilesIn(dir);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.args[2]);
    struct stat was {};
    ASSERT_EQ(lstat(test.path.c_str(), &was), 0);
    const auto run = RunTool(*test.program, test.args, dir);
    EXPECT_EQ(run.status, test.status);
    EXPECT_EQ(run.err, test.err);
    struct stat is {};
    ASSERT_EQ(lstat(test.path.c_str(), &is), 0);
    EXPECT_EQ(is.st_mode, was.st_mode);
    EXPECT_EQ(is.st_rdev, was.st_rdev);
    EXPECT_EQ(FilesIn(dir), before);
  }
}

// A file system that is full: the write fails, an old output stays as it was, and neither
// a partial output nor a temporary file is left. The tools run in a mount namespace of
// their own over a small tmpfs filled up first; where no namespace can be made, the test
// is skipped (the file-size limit cases above fail the same writes).
TEST(PngTools, FullDiskLeavesNoPartialFile) {
  Seeds seeds;
  const std::string dir = PrepareFolder(seeds);
  if (!Runs("/usr/bin/unshare", {"-rm", "true"})) GTEST_SKIP() << "no mount namespace here";
  struct Case {
    const std::string* program;
    std::string args;
    std::string err;
    std::string listing;
  };
  const Case cases[] = {
      {&kMapToPng, "-f -o disk/OLD PIC.MAP",
       "maptopng: disk/OLD: cannot write: No space left on device\n", "OLD\nfiller\n"},
      {&kMapToPng, "-o disk/NEW.PNG PIC.MAP",
       "maptopng: disk/NEW.PNG: cannot write: No space left on device\n", "OLD\nfiller\n"},
      {&kPngToMap, "-f -o disk/OLD GOOD.PNG",
       "pngtomap: disk/OLD: cannot write: No space left on device\n", "OLD\nfiller\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.args);
    const std::string script =
        "mkdir -p disk && mount -t tmpfs -o size=64k tmpfs disk || exit 77\n"
        "printf old >disk/OLD\n"
        "head -c 1000000 /dev/zero >disk/filler 2>/dev/null\n"
        "'" + *test.program + "' " + test.args + "\n"
        "echo \"status $?\"\n"
        "LC_ALL=C ls -A disk\n"
        "cat disk/OLD\n";
    const auto run = testsupport::RunProgram("/usr/bin/unshare", {"-rm", "sh", "-c", script},
                                             dir, "", kHelperTool);
    ASSERT_NE(run.status, 77) << run.err;
    EXPECT_EQ(run.out, "status 2\n" + test.listing + "old");
    EXPECT_EQ(run.err, test.err);
  }
}

// -f gives the new file the old one's permission bits.
TEST(PngTools, ReplacingKeepsThePermissionBits) {
  Seeds seeds;
  const std::string dir = PrepareFolder(seeds);
  const struct {
    const std::string* program;
    std::vector<std::string> args;
    std::string output;
  } cases[] = {{&kMapToPng, {"-f", "OLD.MAP"}, "OLD.PNG"}, {&kPngToMap, {"-f", "KEEP.PNG"}, "KEEP.MAP"}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.output);
    const std::string path = dir + "/" + test.output;
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(RunTool(*test.program, test.args, dir).status, 0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_NE(ReadFile(path), Text("old"));
  }
}

#endif  // _WIN32

TEST(PngTools, HelpAndVersion) {
  const std::string dir = testsupport::MakeScratchDir();
  for (const std::string* program : {&kMapToPng, &kPngToMap}) {
    const std::string name = program == &kMapToPng ? "maptopng" : "pngtomap";
    SCOPED_TRACE(name);
    const auto help = RunTool(*program, {"--help"}, dir);
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match at the very start alone, so this tests for a prefix without
    // searching the rest of the text.
    EXPECT_EQ(help.out.rfind("Usage: " + name + " [-f] [-v] [-p PALETTE.MAP] ", 0), 0U) << help.out;
    EXPECT_EQ(help.err, "");
    const auto version = RunTool(*program, {"--version"}, dir);
    EXPECT_EQ(version.status, 0);
    // The expected numbers come from the libraries this test is linked with, so the tools must be
    // built with the same mapkit and libspng.
    EXPECT_EQ(version.out, name + ", mapkit " + mapkit_version_string() + ", libspng " +
                               spng_version_string() + "\n");
  }
}

}  // namespace

// Full-range colours through maptopng and pngtomap, and mappal through its executable: every
// palette format written with its exact bytes and read back, files of other programs read,
// refusals, and the swatch PNG opened by Pillow.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapkit.h"
#include "png/png_test_files.h"
#include "test_support.h"

namespace {

using pngtest::Decoded;
using pngtest::Encoded;
using pngtest::FullRange;
using pngtest::PngImage;
using pngtest::ReadPng;
using testsupport::Bytes;
using testsupport::Chunk;
using testsupport::Concat;
using testsupport::ReadFile;
using testsupport::WriteFile;

const std::string kMapToPng = MAPTOPNG_EXECUTABLE;
const std::string kPngToMap = PNGTOMAP_EXECUTABLE;
const std::string kMappal = MAPPAL_EXECUTABLE;
const testsupport::RunOptions kHelperTool = {.checked_by_valgrind = false};

void RunOk(const std::string& program, const std::vector<std::string>& args,
           const std::string& dir) {
  const auto run = testsupport::RunProgram(program, args, dir);
  ASSERT_EQ(run.status, 0) << program << ": " << run.err;
  EXPECT_EQ(run.err, "");
}

// An M0 content in which every 6-bit value appears: entry i is (i % 64, 63 - i % 64, i / 4).
Bytes EveryValueM0() {
  Bytes m0(770);
  m0[0] = 0;
  m0[1] = 255;
  for (unsigned i = 0; i < 256; ++i) {
    m0[2 + 3 * i] = static_cast<std::uint8_t>(i % 64);
    m0[3 + 3 * i] = static_cast<std::uint8_t>(63 - i % 64);
    m0[4 + 3 * i] = static_cast<std::uint8_t>(i / 4);
  }
  return m0;
}

Bytes PictureFile(const Bytes& m0, const Bytes& e0 = {}) {
  auto picture = std::make_unique<mapkit_picture>();
  mapkit_picture_init(picture.get());
  picture->width = 32;
  picture->height = 8;
  for (unsigned i = 0; i < 256; ++i) picture->pixels[i] = static_cast<std::uint8_t>(i);
  std::memcpy(picture->m0, m0.data(), 770);
  picture->m0_length = 770;
  if (!e0.empty()) {
    std::memcpy(picture->e0, e0.data(), 258);
    picture->e0_length = 258;
  }
  return Encoded(*picture);
}

std::uint8_t Scaled(std::uint8_t six, bool full_range) {
  return full_range ? FullRange(six) : static_cast<std::uint8_t>(six << 2U);
}

TEST(FullRange, EverySixBitValueSurvivesBothScalingsBothWays) {
  const std::string dir = testsupport::MakeScratchDir();
  const Bytes m0 = EveryValueM0();
  const Bytes map = PictureFile(m0, Bytes(258, 7));
  WriteFile(dir + "/PIC.MAP", map);
  for (const bool full_range : {false, true}) {
    SCOPED_TRACE(full_range ? "full range" : "times four");
    std::vector<std::string> args = {"-f", "-o", "pic.png", "PIC.MAP"};
    if (full_range) args.insert(args.begin(), "--full-range");
    RunOk(kMapToPng, args, dir);
    const PngImage png = ReadPng(ReadFile(dir + "/pic.png"));
    ASSERT_EQ(png.palette.size(), 768U);
    for (std::size_t i = 0; i < 768; ++i) {
      ASSERT_EQ(png.palette[i], Scaled(m0[2 + i], full_range)) << "PLTE byte " << i;
    }
    RunOk(kPngToMap, {"-f", "-o", "back.map", "pic.png"}, dir);
    EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/back.map"), map));

    // Without the records chunk, the M0 comes from the PLTE by the inverse of its scaling.
    WriteFile(dir + "/plain.png", pngtest::WithoutChunk(ReadFile(dir + "/pic.png"), "maPr"));
    RunOk(kPngToMap, {"-f", "-o", "plain.map", "plain.png"}, dir);
    const auto plain = Decoded(ReadFile(dir + "/plain.map"));
    EXPECT_EQ(plain->e0_length, 0);
    EXPECT_TRUE(testsupport::SameBytes(Bytes(plain->m0, plain->m0 + 770), m0));
  }
}

TEST(FullRange, AnEditedEntryOfAFullRangePlteBecomesItsNearestSixBitValue) {
  const std::string dir = testsupport::MakeScratchDir();
  const Bytes m0 = EveryValueM0();
  WriteFile(dir + "/PIC.MAP", PictureFile(m0, Bytes(258, 9)));
  RunOk(kMapToPng, {"--full-range", "-o", "pic.png", "PIC.MAP"}, dir);
  // 200 * 63 / 255 = 49.4 and 130 * 63 / 255 = 32.1; times four would give 50 and 33.
  WriteFile(dir + "/edited.png",
            pngtest::WithPlteEntry(ReadFile(dir + "/pic.png"), 5, {200, 130, 0}));
  RunOk(kPngToMap, {"-o", "edited.map", "edited.png"}, dir);
  const auto edited = Decoded(ReadFile(dir + "/edited.map"));
  Bytes expected = m0;
  expected[2 + 15] = 49;
  expected[2 + 16] = 32;
  expected[2 + 17] = 0;
  EXPECT_TRUE(testsupport::SameBytes(Bytes(edited->m0, edited->m0 + 770), expected));
  EXPECT_EQ(edited->e0_length, 258) << "the records chunk's E0 stays";
}

// ---- mappal

// The effective colours of an M0 content, as 8-bit triples under the scaling.
std::vector<std::array<unsigned, 3>> Colours(const Bytes& m0, bool full_range) {
  std::vector<std::array<unsigned, 3>> colours(256, {0, 0, 0});
  for (unsigned i = m0[0]; i <= m0[1]; ++i) {
    for (unsigned c = 0; c < 3; ++c) colours[i][c] = Scaled(m0[2 + 3 * i + c] & 63U, full_range);
  }
  return colours;
}

std::string GimpText(const Bytes& m0, bool full_range, const std::string& name) {
  std::string text = "GIMP Palette\nName: " + name + "\nColumns: 16\n#\n";
  const auto colours = Colours(m0, full_range);
  for (unsigned i = 0; i < 256; ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "%3u %3u %3u\tIndex %u\n", colours[i][0], colours[i][1],
                  colours[i][2], i);
    text += line;
  }
  return text;
}

std::string JascText(const Bytes& m0, bool full_range) {
  std::string text = "JASC-PAL\r\n0100\r\n256\r\n";
  for (const auto& colour : Colours(m0, full_range)) {
    text += std::to_string(colour[0]) + " " + std::to_string(colour[1]) + " " +
            std::to_string(colour[2]) + "\r\n";
  }
  return text;
}

Bytes ActBytes(const Bytes& m0, bool full_range) {
  Bytes bytes;
  for (const auto& colour : Colours(m0, full_range)) {
    for (const unsigned value : colour) bytes.push_back(static_cast<std::uint8_t>(value));
  }
  bytes.insert(bytes.end(), {0x01, 0x00, 0xFF, 0xFF});
  return bytes;
}

Bytes VgaBytes(const Bytes& m0) {
  Bytes bytes(768, 0);
  for (unsigned i = m0[0]; i <= m0[1]; ++i) {
    for (unsigned c = 0; c < 3; ++c) bytes[3 * i + c] = m0[2 + 3 * i + c] & 63U;
  }
  return bytes;
}

Bytes AsBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A MAP palette file of an M0 chunk (after an E0 chunk when e0 is given).
Bytes PaletteFile(const Bytes& m0, const Bytes& e0 = {}) {
  return e0.empty() ? Chunk("M0", m0) : Concat({Chunk("E0", e0), Chunk("M0", m0)});
}

// An M0 content of entries 16 to 200 only (values up to 63 and, in two places, above it,
// whose low 6 bits are what every reader shows).
Bytes PartialM0() {
  Bytes m0 = EveryValueM0();
  m0[0] = 16;
  m0[1] = 200;
  m0[2 + 3 * 20] = 64 + 5;
  m0[2 + 3 * 21 + 1] = 255;
  return m0;
}

// The M0 content a palette of the effective colours gives back: entries 0 to 255, those
// outside first..last black, values to 6 bits.
Bytes EffectiveM0(const Bytes& m0) {
  Bytes effective(770, 0);
  effective[1] = 255;
  for (unsigned i = m0[0]; i <= m0[1]; ++i) {
    for (unsigned c = 0; c < 3; ++c) effective[2 + 3 * i + c] = m0[2 + 3 * i + c] & 63U;
  }
  return effective;
}

TEST(Mappal, EveryFormatIsWrittenExactlyAndReadBack) {
  const std::string dir = testsupport::MakeScratchDir();
  const Bytes m0 = PartialM0();
  const Bytes e0(258, 0x5A);
  WriteFile(dir + "/PIC.MAP", PictureFile(m0, e0));
  struct Case {
    const char* output;
    bool full_range;
    Bytes expected;  // empty: not compared here (the PNG swatch: by Pillow below)
  };
  const Case cases[] = {
      {"pic.gpl", false, AsBytes(GimpText(m0, false, "PIC"))},
      {"pic.gpl", true, AsBytes(GimpText(m0, true, "PIC"))},
      {"PIC.PAL", false, AsBytes(JascText(m0, false))},
      {"pic.pal", true, AsBytes(JascText(m0, true))},
      {"pic.act", false, ActBytes(m0, false)},
      {"pic.act", true, ActBytes(m0, true)},
      {"pic.vga", false, VgaBytes(m0)},
      {"pic.vga", true, VgaBytes(m0)},
      {"pic.png", false, {}},
      {"pic.png", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + (c.full_range ? " full range" : ""));
    std::vector<std::string> args = {"-f", "-o", c.output, "PIC.MAP"};
    if (c.full_range) args.insert(args.begin(), "--full-range");
    RunOk(kMappal, args, dir);
    const Bytes written = ReadFile(dir + "/" + c.output);
    if (!c.expected.empty()) {
      EXPECT_TRUE(testsupport::SameBytes(written, c.expected));
    }
    // Back into a MAP palette file: the effective 6-bit values exactly; with -p the very
    // chunks of the picture, its M0's first and last index included.
    RunOk(kMappal, {"-f", "-o", "back.map", c.output}, dir);
    EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/back.map"), Chunk("M0", EffectiveM0(m0))));
    RunOk(kMappal, {"-f", "-p", "PIC.MAP", "-o", "kept.map", c.output}, dir);
    EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/kept.map"), PaletteFile(m0, e0)));
  }
}

TEST(Mappal, DefaultNamesPipesAndWhatMapTakesFromItsPaletteFiles) {
  const std::string dir = testsupport::MakeScratchDir();
  const Bytes m0 = EveryValueM0();
  WriteFile(dir + "/PIC.MAP", PictureFile(Bytes(770, 0)));
  WriteFile(dir + "/COLOURS.MAP", PictureFile(m0));
  // A picture gives a GIMP palette beside it; a palette file gives a MAP palette file,
  // which replaces the picture only with -f.
  RunOk(kMappal, {"COLOURS.MAP"}, dir);
  ASSERT_TRUE(testsupport::Exists(dir + "/COLOURS.GPL"));
  const auto refused = testsupport::RunProgram(kMappal, {"COLOURS.GPL"}, dir);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "mappal: COLOURS.MAP: exists; give -f to replace it\n");
  RunOk(kMappal, {"-f", "COLOURS.GPL"}, dir);
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/COLOURS.MAP"), Chunk("M0", m0)));
  // Standard input to standard output, told apart by its first bytes.
  const auto piped =
      testsupport::RunProgram(kMappal, {"-"}, dir, std::string(GimpText(m0, true, "piped")));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(testsupport::SameBytes(AsBytes(piped.out), Chunk("M0", m0)));
  // map /P colours a bitmap by it and puts it into the files it encodes.
  const auto map = testsupport::RunMap({"PIC.MAP", "PIC.BMP", "/B", "/PCOLOURS.MAP"}, dir);
  ASSERT_EQ(map.status, 0) << map.out;
  const Bytes bitmap = ReadFile(dir + "/PIC.BMP");
  for (unsigned i = 0; i < 256; ++i) {
    for (unsigned c = 0; c < 3; ++c) {
      ASSERT_EQ(bitmap[54 + 4 * i + 2 - c], Scaled(m0[2 + 3 * i + c], false)) << "entry " << i;
    }
  }
}

struct RefusalCase {
  const char* name;
  const char* file;
  Bytes content;
  std::string message;  // after "mappal: FILE: "
};

std::string ManyLines(unsigned count) {
  std::string text = "GIMP Palette\nName: many\n#\n";
  for (unsigned i = 0; i < count; ++i) text += "1 2 3\n";
  return text;
}

TEST(Mappal, Refusals) {
  const std::string dir = testsupport::MakeScratchDir();
  const RefusalCase cases[] = {
      {"257 colours", "many.gpl", AsBytes(ManyLines(257)),
       "line 260: more than 256 colours; a MAP palette holds 256"},
      {"a malformed line", "bad.gpl", AsBytes("GIMP Palette\n1 2 3\n4 five 6\n"),
       "line 3: not a colour (red green blue, 0 to 255): \"4 five 6\""},
      {"a value over 255", "big.pal", AsBytes("JASC-PAL\r\n0100\r\n2\r\n1 2 3\r\n1 256 3\r\n"),
       "line 5: a value above 255"},
      {"a count that does not match", "short.pal", AsBytes("JASC-PAL\n0100\n3\n1 2 3\n"),
       "the count says 3 colours, the file holds 1"},
      {"no GIMP header", "plain.gpl", AsBytes("1 2 3\n"),
       "not a GIMP palette (no \"GIMP Palette\" line)"},
      {"a RIFF palette cut short", "cut.pal",
       Concat({AsBytes("RIFF"), {24, 0, 0, 0}, AsBytes("PAL data"), {12, 0, 0, 0, 0, 3, 2, 0}}),
       "the RIFF palette ends before its 2 colours do"},
      {"a colour table of the wrong size", "odd.act", Bytes(700, 1),
       "a colour table is 768 or 772 bytes, not 700"},
      {"a colour table's count of 0", "zero.act", Concat({Bytes(768, 1), {0, 0, 0xFF, 0xFF}}),
       "the colour table's count of 0 colours is not 1 to 256"},
      {"an 8-bit value in a VGA palette", "eight.vga", Concat({Bytes(100, 0), {64}, Bytes(667, 0)}),
       "byte 100 is 64: a VGA palette holds 6-bit values, 0 to 63"},
      {"a truecolour PNG file", "rgb.png", pngtest::MakeRgbPng(),
       "not an indexed PNG file: it has no palette to take"},
      {"neither", "notes.txt", AsBytes("hello there\n"), "not a MAP file or a palette file"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir + "/" + c.file, c.content);
    const auto run = testsupport::RunProgram(kMappal, {"-o", "out.map", c.file}, dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "mappal: " + std::string(c.file) + ": " + c.message + "\n");
    EXPECT_FALSE(testsupport::Exists(dir + "/out.map"));
  }
  const auto unknown = testsupport::RunProgram(kMappal, {"-o", "out.txt", "notes.txt"}, dir);
  EXPECT_EQ(unknown.status, 2);
  const auto options = testsupport::RunProgram(kMappal, {"--remap", "x.gpl"}, dir);
  EXPECT_EQ(options.status, 1);
  EXPECT_EQ(options.err,
            "mappal: unknown option --remap\nTry 'mappal --help' for more information.\n");
}

TEST(Mappal, PalettesOfOtherProgramsAreRead) {
  const std::string dir = testsupport::MakeScratchDir();
  // GIMP's own palette export, names and a Columns line of 0; JASC-PAL with Unix line ends;
  // a colour table of 772 bytes with its count; an ImageMagick PNG.
  WriteFile(dir + "/gimp.gpl", std::string("GIMP Palette\nName: made-by-gimp\nColumns: 0\n#\n"
                                           "  1   2   3\ta\n255 128   0\tb\n"));
  WriteFile(dir + "/unix.pal", std::string("JASC-PAL\n0100\n2\n1 2 3\n255 128 0\n"));
  WriteFile(dir + "/two.act", Concat({{1, 2, 3, 255, 128, 0}, Bytes(762, 9), {0, 2, 0, 0}}));
  // A RIFF palette, the older kind of .pal file.
  WriteFile(dir + "/riff.pal", Concat({AsBytes("RIFF"),
                                       {24, 0, 0, 0},
                                       AsBytes("PAL data"),
                                       {12, 0, 0, 0, 0, 3, 2, 0, 1, 2, 3, 0, 255, 128, 0, 0}}));
  Bytes expected(770, 0);
  expected[1] = 1;
  const std::uint8_t six[6] = {0, 1, 1, 63, 32, 0};
  std::memcpy(expected.data() + 2, six, 6);
  for (const char* file : {"gimp.gpl", "unix.pal", "two.act", "riff.pal"}) {
    SCOPED_TRACE(file);
    RunOk(kMappal, {"-f", "-o", "out.map", file}, dir);
    EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/out.map"), Chunk("M0", expected)));
  }
  const auto convert = testsupport::RunProgram("/usr/bin/convert",
                                               {"-size", "4x1", "xc:rgb(252,0,8)", "-fill",
                                                "rgb(0,0,4)", "-draw", "point 1,0", "PNG8:im.png"},
                                               dir, "", kHelperTool);
  if (convert.status != 0) GTEST_SKIP() << "no ImageMagick: " << convert.err;
  RunOk(kMappal, {"-f", "-o", "out.map", "im.png"}, dir);
  const Bytes file = ReadFile(dir + "/out.map");
  const Bytes m0(file.begin() + 4, file.end());
  ASSERT_EQ(m0.size(), 770U);
  const PngImage png = ReadPng(ReadFile(dir + "/im.png"));
  ASSERT_EQ(m0[1] + 1U, png.palette.size() / 3);
  for (std::size_t i = 0; i < png.palette.size(); ++i) EXPECT_EQ(m0[2 + i] * 4, png.palette[i]);
}

TEST(Mappal, TheSwatchIsSixteenCellsSquareInIndexOrder) {
  const std::string dir = testsupport::MakeScratchDir();
  const Bytes m0 = PartialM0();
  WriteFile(dir + "/PIC.MAP", PictureFile(m0));
  RunOk(kMappal, {"--full-range", "-o", "swatch.png", "PIC.MAP"}, dir);
  const auto check =
      testsupport::RunProgram("/usr/bin/pngcheck", {"-q", "swatch.png"}, dir, "", kHelperTool);
  EXPECT_TRUE(check.status == 0 || !testsupport::Exists("/usr/bin/pngcheck")) << check.out;
  static const char* const kScript =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "cell = im.size[0] // 16\n"
      "print(im.mode, im.size[0], im.size[1])\n"
      "print(all(im.getpixel((x, y)) == y // cell * 16 + x // cell\n"
      "          for y in range(im.size[1]) for x in range(im.size[0])))\n"
      "print(bytes(im.getpalette()).hex())\n";
#ifdef _WIN32
  GTEST_SKIP() << "Pillow is a Linux program; the Windows build is held to the same bytes";
#endif
  if (testsupport::RunProgram("/usr/bin/python3", {"-c", "import PIL"}, dir, "", kHelperTool)
          .status != 0) {
    GTEST_SKIP() << "no python3 with Pillow";
  }
  const auto pillow = testsupport::RunProgram("/usr/bin/python3", {"-c", kScript, "swatch.png"},
                                              dir, "", kHelperTool);
  ASSERT_EQ(pillow.status, 0) << pillow.err;
  Bytes palette;
  for (const auto& colour : Colours(m0, true)) {
    for (const unsigned value : colour) palette.push_back(static_cast<std::uint8_t>(value));
  }
  std::string hex;
  for (const std::uint8_t byte : palette) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  EXPECT_EQ(pillow.out, "P 192 192\nTrue\n" + hex + "\n");
}

}  // namespace

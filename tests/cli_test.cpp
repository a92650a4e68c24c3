// The real executable, run as a user runs it: command lines with their exact output,
// exit status and the files they leave.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::Hex;
using testsupport::PackCodes;
using testsupport::PixelChunk;

// An 8 x 2 picture whose run of 07 spans both rows.
const Bytes kPicMap = Hex("58 30 0E 00 08 00 02 00 0B 05 20 19 80 04 E0 00 A4 04");
// Six pixels 05, one 90 and nine 07 fill the 8 x 2 picture, so the first row ends with the first
// 07. The 90 is a pixel with the value of the run marker, which the decoder must give back as a
// pixel.
const Bytes kPicPixels = Hex("05 05 05 05 05 05 90 07 07 07 07 07 07 07 07 07");

// Each byte of the stream becomes one code of the same value, but 0x90 keeps its meaning as the
// run marker. Callers therefore pass pixels below 0x90, or runs spelled out as value, 0x90, count.
Bytes LiteralPicture(std::uint16_t width, std::uint16_t height, const Bytes& stream) {
  return PixelChunk(width, height,
                    PackCodes(std::vector<std::uint16_t>(stream.begin(), stream.end())));
}

// 64,000 bytes 07 as runs of 255.
Bytes FullPictureMap() {
  // The count of a run includes the byte before the marker: 250 runs of 255 make 63,750 pixels,
  // and a last run of 0xFA = 250 brings them to 64,000.
  Bytes stream;
  for (int i = 0; i < 250; ++i) stream.insert(stream.end(), {0x07, 0x90, 0xFF});
  stream.insert(stream.end(), {0x07, 0x90, 0xFA});
  return LiteralPicture(320, 200, stream);
}

Bytes PaletteFile() {
  return testsupport::PaletteFile(Bytes(258, 0xE0), testsupport::M0Content(0, 255, 0x3F));
}

Bytes FromText(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

[[maybe_unused]] std::string Text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The bitmap of no pixels: its headers and the built-in colour table.
Bytes EmptyBitmap() {
  const std::string dir = testsupport::MakeScratchDir();
  testsupport::WriteFile(dir + "/EMPTY.MAP", Bytes{});
  testsupport::RunMap({"EMPTY", "/B"}, dir);
  return testsupport::ReadFile(dir + "/EMPTY.BMP");
}

using CliCase = testsupport::ExecutableCase;

// Refusals print this text alone or after an "Illegal argument" line. Those about a width, a
// name's length or encoding text do without it.
const std::string kUsage = testsupport::UsageText();

// The size is that of the picture in the MAP file, not of the grid asked for: with /W5 the line
// still says "8, heigth: 2", and just the file written shows the new rows.
std::string DoneDecoding(const std::string& from, const std::string& to, const std::string& size) {
  return "Decoding " + from + " into " + to + "\nGrid width: " + size + "\n\nDone\n";
}

// Every case starts in a fresh folder holding these files.
std::string PrepareFolder() {
  std::string dir = testsupport::MakeScratchDir();
  testsupport::WriteFile(dir + "/PIC.MAP", kPicMap);
  testsupport::WriteFile(dir + "/PIC.DAT", kPicMap);
  testsupport::WriteFile(dir + "/CUT.MAP", Bytes(kPicMap.begin(), kPicMap.end() - 3));
  testsupport::WriteFile(dir + "/pal", PaletteFile());
  testsupport::WriteFile(dir + "/PALETTE.MAP", PaletteFile());
  testsupport::WriteFile(dir + "/FULL.MAP", FullPictureMap());
  testsupport::WriteFile(dir + "/WIDE.MAP", PixelChunk(321, 1, Hex("01 20 11 00")));
  testsupport::WriteFile(dir + "/TALL.MAP", PixelChunk(1, 64001, Hex("01 20 11 00")));
  testsupport::WriteFile(dir + "/" + std::string(75, 'n') + ".MAP", kPicMap);  // 79 characters
  testsupport::WriteFile(dir + "/EMPTY.MAP", Bytes{});
  testsupport::WriteFile(dir + "/NOTES.TXT", std::string("Pictures to convert:\r\n"));
  Bytes wide41;
  for (int i = 0; i < 82; ++i) wide41.push_back(static_cast<std::uint8_t>(i));
  testsupport::WriteFile(dir + "/COLS.MAP", LiteralPicture(41, 2, wide41));
  std::filesystem::create_directory(testsupport::PathFromUtf8(dir + "/sub.d"));
  testsupport::WriteFile(dir + "/sub.d/PIC", kPicMap);
  std::filesystem::create_directory(testsupport::PathFromUtf8(dir + "/folder.MAP"));
  testsupport::WriteFile(dir + "/OLD.BIN", std::string("old contents"));
  return dir;
}

// A case that types nothing runs twice: with standard input an ended pipe, and closed, when
// the first file opened gets descriptor 0.
void RunCase(const CliCase& c) {
  for (const bool closed : {false, true}) {
    // Keys can't be typed into a closed input, so such a case stops after the first pass. One that
    // expects the question with no keys runs both ways and has to count as declined in both.
    if (closed && !c.stdin_data.empty()) break;
    SCOPED_TRACE(closed ? "standard input closed" : "standard input an ended pipe");
    // The folder is prepared anew for each pass, because a file left by the first would bring up
    // the overwrite question in the second.
    testsupport::ExpectRun(c, PrepareFolder(), closed);
  }
}

TEST(Cli, CommandLineRefusals) {
  const std::string long_name(80, 'a');
  const CliCase cases[] = {
      {"no arguments", {}, kUsage, 1},
      {"one file name alone", {"PIC.MAP"}, kUsage, 1, {{"PIC.BIN", std::nullopt}}},
      {"seven arguments", {"PIC", "OUT", "/D", "/I", "/W4", "/P", "/D"}, kUsage, 1},
      {"three file names", {"PIC", "A", "B"}, kUsage, 1},
      {"switches only", {"/D", "/B"}, kUsage, 1},
      {"unknown switch", {"PIC", "/X"}, "Illegal argument /X\n" + kUsage, 1},
      {"lone slash", {"PIC", "/"}, "Illegal argument /\n" + kUsage, 1},
      {"digit after slash", {"PIC", "/5"}, "Illegal argument /5\n" + kUsage, 1},
      {"width 0", {"PIC", "/W0"}, "Illegal width 0\n", 1},
      {"width 321", {"PIC", "/W321"}, "Illegal width 321\n", 1},
      {"width -1", {"PIC", "/W-1"}, "Illegal width -1\n", 1},
      {"width empty", {"PIC", "/W"}, "Illegal width 0\n", 1},
      {"width abc", {"PIC", "/Wabc"}, "Illegal width 0\n", 1},
      {"no blank between sign and digits", {"PIC", "/W+ 5"}, "Illegal width 0\n", 1},
      {"width 65856 does not wrap", {"PIC", "/W65856"}, "Illegal width 65856\n", 1},
      {"width beyond int saturates", {"PIC", "/W99999999999"}, "Illegal width 2147483647\n", 1},
      {"width below int saturates", {"PIC", "/W-99999999999"}, "Illegal width -2147483648\n", 1},
      {"each width tested when met", {"PIC", "/W400", "/W8"}, "Illegal width 400\n", 1},
      {"encode text after a binary image",
       {"PIC", "/I", "/E", "/T"},
       "Can't encode text files\n;",
       1},
      {"encode text", {"PIC", "/E", "/T"}, "Can't encode text files\n;", 1},
      {"text encode", {"PIC", "/t", "/e"}, "Can't encode text files\n;", 1},
      {"name too long as typed", {long_name, "/D"}, "File name too long: " + long_name + "\n", 1},
      {"output name too long as typed",
       {"PIC", std::string(76, 'o') + ".BIN"},
       "File name too long: " + std::string(76, 'o') + ".BIN\n",
       1},
      {"name too long after completion",
       {std::string(76, 'b'), "/D"},
       "File name too long: " + std::string(76, 'b') + ".MAP\n",
       1},
      {"palette name too long",
       {"PIC", "/P" + long_name},
       "File name too long: " + long_name + "\n",
       1},
  };
  for (const CliCase& c : cases) RunCase(c);
}

TEST(Cli, DecodeRuns) {
  const CliCase cases[] = {
      {"name and switch",
       {"PIC.MAP", "/D"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", kPicPixels}}},
      {"completion",
       {"PIC", "/i"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", kPicPixels}}},
      {"six arguments",
       {"PIC", "OUT", "/D", "/I", "/W4", "/P"},
       DoneDecoding("PIC.MAP", "OUT.BIN", "8, heigth: 2"),
       0,
       {{"OUT.BIN", kPicPixels}}},
      {"extension kept as typed",
       {"PIC.DAT", "OUT"},
       DoneDecoding("PIC.DAT", "OUT.BIN", "8, heigth: 2"),
       0,
       {{"OUT.BIN", kPicPixels}}},
      {"dot in the folder part",
       {"sub.d/PIC", "/D"},
       DoneDecoding("sub.d/PIC", "sub.BIN", "8, heigth: 2"),
       0,
       {{"sub.BIN", kPicPixels}}},
      {"grid width 12abc",
       {"PIC", "/W12abc"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", Bytes(kPicPixels.begin(), kPicPixels.begin() + 12)}}},
      {"a letter ends the width, digits after it are not read",
       {"PIC", "/W5x3"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", Bytes(kPicPixels.begin(), kPicPixels.begin() + 15)}}},
      {"a blank before the width",
       {"PIC", "/W 5"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", Bytes(kPicPixels.begin(), kPicPixels.begin() + 15)}}},
      {"a tab before the width",
       {"PIC", "/W\t5"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", Bytes(kPicPixels.begin(), kPicPixels.begin() + 15)}}},
      {"a form feed before the width",
       {"PIC", "/W\f5"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", Bytes(kPicPixels.begin(), kPicPixels.begin() + 15)}}},
      {"blanks of every kind before the width",
       {"PIC", "/W \t\n\v\f\r5x"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", Bytes(kPicPixels.begin(), kPicPixels.begin() + 15)}}},
      {"no rows",
       {"PIC", "/W320"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", Bytes{}}}},
      {"no rows listed",
       {"PIC", "/w320", "/T"},
       DoneDecoding("PIC.MAP", "PIC.LST", "8, heigth: 2"),
       0,
       {{"PIC.LST", Bytes(8, 0x0C)}}},
      {"grid width 1 on a full picture",
       {"FULL", "/W1"},
       DoneDecoding("FULL.MAP", "FULL.BIN", "320, heigth: 200"),
       0,
       {{"FULL.BIN", Bytes(64000, 0x07)}}},
      {"listing of 41 columns",
       {"COLS", "/T"},
       DoneDecoding("COLS.MAP", "COLS.LST", "41, heigth: 2"),
       0,
       {{"COLS.LST",
         FromText(".. .1 .2 .3 .4 .5 .6 .7 .8 .9 .A .B .C .D .E .F 10 11 12 13 14 15 16 17 18 19 "
                  "1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27\r\n"
                  "29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 "
                  "43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50\r\n\f28\r\n51\r\n\f")}}},
      {.name = "a file cut short decodes with the rest as zeros",
       .args = {"CUT", "/D"},
       .out = DoneDecoding("CUT.MAP", "CUT.BIN", "8, heigth: 2"),
       .status = 0,
       .changed = {{"CUT.BIN", Hex("05 05 05 05 05 05 90 07 00 00 00 00 00 00 00 00")}},
       .err = "Warning: CUT.MAP is cut short; the rest of the picture is zeros\n"},
      {.name = "an empty file holds no picture",
       .args = {"EMPTY", "/D"},
       .out = DoneDecoding("EMPTY.MAP", "EMPTY.BIN", "0, heigth: 0"),
       .status = 0,
       .changed = {{"EMPTY.BIN", Bytes{}}},
       .err = "Warning: EMPTY.MAP holds no picture\n"},
      {.name = "a file of another kind holds no picture",
       .args = {"NOTES.TXT", "NOTES.BMP", "/B"},
       .out = DoneDecoding("NOTES.TXT", "NOTES.BMP", "0, heigth: 0"),
       .status = 0,
       .changed = {{"NOTES.BMP", EmptyBitmap()}},
       .err = "Warning: NOTES.TXT holds no picture\n"},
      {.name = "a palette file holds no picture",
       .args = {"PALETTE", "OUT", "/T"},
       .out = DoneDecoding("PALETTE.MAP", "OUT.LST", "0, heigth: 0"),
       .status = 0,
       .changed = {{"OUT.LST", Bytes{}}},
       .err = "Warning: PALETTE.MAP holds no picture\n"},
      // A later switch overrides an earlier one of the same setting.
      {"/E /D decodes",
       {"PIC", "/E", "/D"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", kPicPixels}, {"PIC.MAP", kPicMap}}},
      {"/B /I writes a binary image",
       {"PIC", "/B", "/I"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", kPicPixels}, {"PIC.BMP", std::nullopt}}},
      {"/B /T writes a listing",
       {"PIC", "/B", "/T"},
       DoneDecoding("PIC.MAP", "PIC.LST", "8, heigth: 2"),
       0,
       {{"PIC.LST", FromText(".5 .5 .5 .5 .5 .5 90 .7\r\n.7 .7 .7 .7 .7 .7 .7 .7\r\n\f")},
        {"PIC.BMP", std::nullopt}}},
      {"/W5 /W8 cuts rows of 8",
       {"PIC", "/W5", "/W8"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", kPicPixels}}},
      {"/W8 /W5 cuts rows of 5",
       {"PIC", "/W8", "/W5"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", Bytes(kPicPixels.begin(), kPicPixels.begin() + 15)}}},
      {"/Pnope /Ppal reads pal",
       {"PIC", "/Pnope", "/Ppal"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", kPicPixels}}},
      {"/Pnope /P reads no palette file",
       {"PIC", "/Pnope", "/P"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", kPicPixels}}},
      {"name of 79 characters as typed",
       {std::string(75, 'n') + ".MAP", "/D"},
       DoneDecoding(std::string(75, 'n') + ".MAP", std::string(75, 'n') + ".BIN", "8, heigth: 2"),
       0,
       {{std::string(75, 'n') + ".BIN", kPicPixels}}},
      {"names of 79 characters after completion",
       {std::string(75, 'n'), "/D"},
       DoneDecoding(std::string(75, 'n') + ".MAP", std::string(75, 'n') + ".BIN", "8, heigth: 2"),
       0,
       {{std::string(75, 'n') + ".BIN", kPicPixels}}},
      {"output name of 79 characters as typed",
       {"PIC", std::string(75, 'o') + ".BIN"},
       DoneDecoding("PIC.MAP", std::string(75, 'o') + ".BIN", "8, heigth: 2"),
       0,
       {{std::string(75, 'o') + ".BIN", kPicPixels}}},
      {"palette file without extension added",
       {"PIC", "/Ppal"},
       DoneDecoding("PIC.MAP", "PIC.BIN", "8, heigth: 2"),
       0,
       {{"PIC.BIN", kPicPixels}}},
  };
  for (const CliCase& c : cases) RunCase(c);
}

TEST(Cli, DecodeFailures) {
  const CliCase cases[] = {
      {"missing input",
       {"NOPE", "/D"},
       "File NOPE.MAP not found\n",
       2,
       {{"NOPE.BIN", std::nullopt}}},
      {"folder as input", {"folder", "/D"}, "File folder.MAP not found\n", 2},
      {"missing palette file",
       {"PIC", "/Pnope.MAP"},
       "File nope.MAP not found\n\nNot sucessful\n",
       2,
       {{"PIC.BIN", std::nullopt}}},
      {"/Ppal /Pnope reads nope",
       {"PIC", "/Ppal", "/Pnope"},
       "File nope not found\n\nNot sucessful\n",
       2,
       {{"PIC.BIN", std::nullopt}}},
      {"palette name of 79 characters",
       {"PIC", "/P" + std::string(79, 'p')},
       "File " + std::string(79, 'p') + " not found\n\nNot sucessful\n",
       2,
       {{"PIC.BIN", std::nullopt}}},
      {.name = "missing palette file keeps the output",
       .args = {"PIC", "OLD", "/Pnope"},
       .out = "File nope not found\n\nNot sucessful\n",
       .status = 2,
       .changed = {{"OLD.BIN", Bytes(Hex("6f6c6420636f6e74656e7473"))}},
       .stdin_data = "y",
       .err = "File OLD.BIN exists; Overwrite ? (Y/N): Y\n"},
      {.name = "picture too wide",
       .args = {"WIDE", "OLD", "/D"},
       .out = "Decoding WIDE.MAP into OLD.BIN\nUnsupported picture size 321 x 1 in WIDE.MAP\n\nNot "
              "sucessful\n",
       .status = 2,
       .changed = {{"OLD.BIN", Bytes(Hex("6f6c6420636f6e74656e7473"))}},
       .stdin_data = "y",
       .err = "File OLD.BIN exists; Overwrite ? (Y/N): Y\n"},
      {"picture one pixel over the image buffer",
       {"TALL", "/D"},
       "Decoding TALL.MAP into TALL.BIN\nUnsupported picture size 1 x 64001 in TALL.MAP\n\nNot "
       "sucessful\n",
       2,
       {{"TALL.BIN", std::nullopt}}},
      {"output in a missing folder",
       {"PIC", "nodir/OUT.BIN"},
       "Decoding PIC.MAP into nodir/OUT.BIN\nGrid width: 8, heigth: 2\nCan't create nodir/OUT.BIN\n"
       "\nNot sucessful\n",
       2},
  };
  for (const CliCase& c : cases) RunCase(c);
}

TEST(Cli, DecodeToAFullDisk) {
  const auto device = testsupport::FullDevice();
  if (!device) GTEST_SKIP() << "no device that refuses every write";
  // From the scratch folder: an argument that starts with "/" is a switch.
  const std::string name = device->front() == '/' ? "../../../../../../../.." + *device : *device;
  RunCase({"output to a full disk",
           {"FULL", name},
           "Decoding FULL.MAP into " + name +
               "\nGrid width: 320, heigth: 200\nError writing to output file\n\nNot sucessful\n",
           2});
}

TEST(Cli, OverwriteQuestionThroughAPipe) {
  const Bytes old = Hex("6f6c6420636f6e74656e7473");
  const std::string question = "File OLD.BIN exists; Overwrite ? (Y/N):";
  const CliCase cases[] = {
      {.name = "n declines",
       .args = {"PIC", "OLD"},
       .out = "",
       .status = 2,
       .changed = {{"OLD.BIN", old}},
       .stdin_data = "n",
       .err = question + " N\n"},
      {.name = "end of input declines",
       .args = {"PIC", "OLD"},
       .out = "",
       .status = 2,
       .changed = {{"OLD.BIN", old}},
       .err = question + " N\n"},
      {.name = "other keys are ignored",
       .args = {"PIC", "OLD"},
       .out = DoneDecoding("PIC.MAP", "OLD.BIN", "8, heigth: 2"),
       .status = 0,
       .changed = {{"OLD.BIN", kPicPixels}},
       .stdin_data = "\r\n\x1b"
                     "5q Y",
       .err = question + " Y\n"},
      {.name = "other keys then end of input",
       .args = {"PIC", "OLD"},
       .out = "",
       .status = 2,
       .changed = {{"OLD.BIN", old}},
       .stdin_data = "abc\n",
       .err = question + " N\n"},
      {.name = "not asked for a new file",
       .args = {"PIC", "NEW"},
       .out = DoneDecoding("PIC.MAP", "NEW.BIN", "8, heigth: 2"),
       .status = 0,
       .changed = {{"NEW.BIN", kPicPixels}},
       .stdin_data = "n"},
  };
  for (const CliCase& c : cases) RunCase(c);
  {
    SCOPED_TRACE("standard output and the question into one file");
    const std::string dir = PrepareFolder();
    const auto run = testsupport::RunMap({"PIC", "OLD"}, dir, "y", {.output_file = dir + "/log"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Text(testsupport::ReadFile(dir + "/log")),
              testsupport::TitleBox() + question + " Y\n" +
                  DoneDecoding("PIC.MAP", "OLD.BIN", "8, heigth: 2"));
  }
}

TEST(Cli, OverwriteQuestionOnATerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "no pseudo-terminal on Windows; windows_console_test.py types the keys "
                  "into wine's console";
#else
  {
    SCOPED_TRACE("keys without a character code are ignored, then y");
    const std::string dir = PrepareFolder();
    const auto run = testsupport::RunMapInPty(
        {"PIC", "OLD"}, dir,
        {"\x1b[A", "\x1bOn", "\x1b[15~", "\x1bn", "\x1b", "\x1b", "\r", "7", "y"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("File OLD.BIN exists; Overwrite ? (Y/N): Y\r\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\r\nDone\r\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.term_restored);
    EXPECT_TRUE(testsupport::SameBytes(testsupport::ReadFile(dir + "/OLD.BIN"), kPicPixels));
  }
  // Keys typed together, as a terminal sends them at once: what comes after an escape
  // sequence is a key of its own, and Escape Escape is two Escape presses.
  const struct {
    const char* name;
    std::vector<std::string> keys;
    char answer;
  } together[] = {
      {"y right after a cursor key", {"\x1b[Ay"}, 'Y'},
      {"y right after a function key", {"\x1b[15~y"}, 'Y'},
      {"y after a double Escape", {"\x1b\x1b", "y"}, 'Y'},
      {"Escape then Alt-y, which is no answer", {"\x1b\x1by", "n"}, 'N'},
      {"a NUL byte is no key", {std::string(1, '\0'), "y"}, 'Y'},
  };
  for (const auto& t : together) {
    SCOPED_TRACE(t.name);
    const std::string dir = PrepareFolder();
    const auto run = testsupport::RunMapInPty({"PIC", "OLD"}, dir, t.keys);
    EXPECT_NE(run.out.find(std::string("(Y/N): ") + t.answer + "\r\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.status, t.answer == 'Y' ? 0 : 2);
    EXPECT_TRUE(run.term_restored);
  }
  {
    SCOPED_TRACE("N declines");
    const std::string dir = PrepareFolder();
    const auto run = testsupport::RunMapInPty({"PIC", "OLD"}, dir, {"N"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("(Y/N): N\r\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.term_restored);
    EXPECT_EQ(Text(testsupport::ReadFile(dir + "/OLD.BIN")), "old contents");
  }
  {
    SCOPED_TRACE("an interrupt leaves the file and the terminal as they were");
    const std::string dir = PrepareFolder();
    const auto run = testsupport::RunMapInPty({"PIC", "OLD"}, dir, {}, true);
    EXPECT_EQ(run.status, 128 + SIGINT);
    EXPECT_TRUE(run.term_restored);
    EXPECT_EQ(Text(testsupport::ReadFile(dir + "/OLD.BIN")), "old contents");
  }
#endif
}

}  // namespace

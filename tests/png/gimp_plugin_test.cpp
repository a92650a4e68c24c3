// The GIMP plug-in in GIMP itself, without a display, through one Script-Fu batch: a corpus
// opened with both scalings (GIMP's own PNG export shows what it opened, held against map's
// binary image and bitmap colours) and saved again, also after an .xcf file, edits held
// against pngtomap, the refusals, and palettes passed between mappal and GIMP.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mapkit.h"
#include "png/png_test_files.h"
#include "test_support.h"

namespace {

using pngtest::Decoded;
using pngtest::Encoded;
using pngtest::ReadPng;
using testsupport::Bytes;
using testsupport::ReadFile;
using testsupport::WriteFile;

const std::string kGimp = GIMP_EXECUTABLE;
const std::string kPlugIn = FILE_MAP_PLUGIN;

Bytes RandomBytes(std::size_t count, unsigned seed, unsigned modulo = 256) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % modulo);
  return bytes;
}

// A picture as map /E writes it: E0 and M0 (entries first..last) when asked for.
Bytes Picture(unsigned width, unsigned height, unsigned seed, bool e0, int first = -1,
              int last = -1, unsigned values = 256) {
  auto picture = std::make_unique<mapkit_picture>();
  mapkit_picture_init(picture.get());
  picture->width = static_cast<std::uint16_t>(width);
  picture->height = static_cast<std::uint16_t>(height);
  const Bytes pixels = RandomBytes(std::size_t{width} * height, seed, values);
  std::memcpy(picture->pixels, pixels.data(), pixels.size());
  if (e0) {
    const Bytes content = RandomBytes(258, seed + 1);
    std::memcpy(picture->e0, content.data(), 258);
    picture->e0_length = 258;
  }
  if (first >= 0) {
    const Bytes content = RandomBytes(770, seed + 2, 64);
    std::memcpy(picture->m0, content.data(), 770);
    picture->m0[0] = static_cast<std::uint8_t>(first);
    picture->m0[1] = static_cast<std::uint8_t>(last);
    picture->m0_length = 770;
  }
  return Encoded(*picture);
}

struct CorpusFile {
  const char* name;
  Bytes map;
  bool written_by_map;            // saved again, it must be the same file
  bool shown_full_range = false;  // GIMP's PNG export of it opened with full range is looked at
};

std::vector<CorpusFile> Corpus() {
  const Bytes sample = ReadFile(std::string(MAP_SOURCE_DIR) + "/sample/SAMPLE.MAP");
  const Bytes x1 = testsupport::PixelChunk(
      5, 2, testsupport::PackCodes({0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}), 11, '1');
  return {
      {"SAMPLE.MAP", sample, true, true},
      {"bare.map", Picture(8, 2, 1, false), true},
      {"records.map", Picture(40, 25, 2, true, 0, 255), true},
      {"part.map", Picture(9, 10, 3, false, 16, 31, 40), true, true},
      {"e0.MAP", Picture(11, 7, 4, true), true},
      {"dot.map", Picture(1, 1, 5, false, 0, 255), true},
      {"full.map", Picture(320, 200, 6, true, 0, 255), true},
      {"x1.map", x1, false},
      {"short.map", Bytes(sample.begin(), sample.begin() + 3000), false},
  };
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// Script-Fu procedures the batch commands call.
constexpr const char* kProcedures = R"(
(define (round-trip in scaling map-out png-out)
  (let* ((image (car (file-map-load RUN-NONINTERACTIVE in in scaling)))
         (drawable (car (gimp-image-get-active-drawable image))))
    (file-map-save RUN-NONINTERACTIVE image drawable map-out map-out)
    (if (> (string-length png-out) 0)
        (file-png-save-defaults RUN-NONINTERACTIVE image drawable png-out png-out))
    (gimp-image-delete image)))
(define (asked-without-display in out)
  (let* ((image (car (file-map-load RUN-INTERACTIVE in in 0)))
         (drawable (car (gimp-image-get-active-drawable image))))
    (file-map-save RUN-INTERACTIVE image drawable out out)
    (gimp-image-delete image)))
(define (found-by-name in out)
  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE in in)))
         (drawable (car (gimp-image-get-active-drawable image))))
    (gimp-file-save RUN-NONINTERACTIVE image drawable out out)
    (gimp-image-delete image)))
(define (through-xcf in xcf out)
  (let* ((image (car (file-map-load RUN-NONINTERACTIVE in in 1)))
         (drawable (car (gimp-image-get-active-drawable image))))
    (gimp-xcf-save 0 image drawable xcf xcf)
    (gimp-image-delete image)
    (let ((again (car (gimp-xcf-load 0 xcf xcf))))
      (file-map-save RUN-NONINTERACTIVE again (car (gimp-image-get-active-drawable again)) out out)
      (gimp-image-delete again))))
(define (edit in scaling out)
  (let* ((image (car (file-map-load RUN-NONINTERACTIVE in in scaling)))
         (drawable (car (gimp-image-get-active-drawable image)))
         (colour-map (cadr (gimp-image-get-colormap image))))
    (gimp-drawable-set-pixel drawable 3 2 1 (vector 5))
    (vector-set! colour-map 3 77)
    (gimp-image-set-colormap image 768 colour-map)
    (file-map-save RUN-NONINTERACTIVE image drawable out out)
    (gimp-image-delete image)))
(define (save-new base-type layer-type width height out)
  (let* ((image (car (gimp-image-new width height base-type)))
         (layer (car (gimp-layer-new image width height layer-type "x" 100 LAYER-MODE-NORMAL))))
    (if (= base-type INDEXED) (gimp-image-set-colormap image 6 (vector 1 2 3 4 5 6)))
    (gimp-image-insert-layer image layer 0 0)
    (file-map-save RUN-NONINTERACTIVE image layer out out)
    (gimp-image-delete image)))
(define (palette-colours name out)
  (let ((port (open-output-file out)))
    (display (gimp-palette-get-colors name) port)
    (close-output-port port)))
(define (make-palette)
  (gimp-palette-new "made-by-gimp")
  (gimp-palette-add-entry "made-by-gimp" "a" '(1 2 3))
  (gimp-palette-add-entry "made-by-gimp" "b" '(255 128 0)))
)";

struct GimpRun {
  std::string err;
  int status = -1;
};

// A private GIMP profile in dir/profile, holding the plug-in.
void MakeProfile(const std::string& dir) {
  const std::string profile = dir + "/profile";
  for (const char* folder : {"plug-ins", "palettes", "brushes", "gradients", "patterns", "dynamics",
                             "tool-presets", "mypaint-brushes", "fonts"}) {
    std::filesystem::create_directories(profile + "/" + folder);
  }
  std::filesystem::copy_file(kPlugIn, profile + "/plug-ins/file-map",
                             std::filesystem::copy_options::overwrite_existing);
}

// GIMP without a display, the profile of MakeProfile, no standard input and a time limit:
// each command a batch command of its own (so that a failing one stops only itself; each
// loads the procedures, as batch commands share no definitions), then quit.
GimpRun RunGimp(const std::string& dir, const std::vector<std::string>& commands) {
  const std::string profile = dir + "/profile";
  WriteFile(dir + "/procedures.scm", std::string(kProcedures));
  // GIMP's libraries leave what they allocate to the end of the process: a sanitized
  // plug-in is checked for errors, not leaks.
  std::vector<std::string> args = {"-u",
                                   "DISPLAY",
                                   "GIMP2_DIRECTORY=" + profile,
                                   "HOME=" + dir,
                                   "ASAN_OPTIONS=detect_leaks=0",
                                   "timeout",
                                   "-k",
                                   "10",
                                   "240",
                                   kGimp,
                                   "-i",
                                   "-f",
                                   "-n",
                                   "-c"};
  const std::string load = "(load " + Quoted(dir + "/procedures.scm") + ")";
  for (const std::string& command : commands) {
    args.push_back("-b");
    args.push_back("(begin " + load + " ");
    args.back() += command + ")";
  }
  args.insert(args.end(), {"-b", "(gimp-quit 0)"});
  const auto run = testsupport::RunProgram("/usr/bin/env", args, dir, "",
                                           {.stdin_closed = true, .checked_by_valgrind = false});
  return GimpRun{run.out + run.err, run.status};
}

std::uint8_t FullRangeOfBitmap(std::uint8_t times_four) {
  return pngtest::FullRange(static_cast<std::uint8_t>(times_four >> 2U));
}

// What GIMP opened, as its PNG export shows it, against map's binary image and bitmap.
void ExpectOpenedAsMapShowsIt(const std::string& dir, const std::string& name,
                              const std::string& png, bool full_range) {
  SCOPED_TRACE(png);
  const auto bin = testsupport::RunMap({name, "shown.bin"}, dir, "y\ny\n");
  const auto bmp = testsupport::RunMap({name, "shown.bmp", "/B"}, dir, "y\ny\n");
  ASSERT_EQ(bin.status, 0) << bin.out;
  ASSERT_EQ(bmp.status, 0) << bmp.out;
  const Bytes bitmap = ReadFile(dir + "/shown.bmp");
  Bytes colours;
  for (unsigned i = 0; i < 256; ++i) {
    for (unsigned c = 0; c < 3; ++c) {
      const std::uint8_t value = bitmap[54 + 4 * i + 2 - c];
      colours.push_back(full_range ? FullRangeOfBitmap(value) : value);
    }
  }
  const pngtest::PngImage image = ReadPng(ReadFile(dir + "/" + png));
  EXPECT_EQ(image.colour_type, 3U) << "indexed";
  EXPECT_TRUE(testsupport::SameBytes(image.pixels, ReadFile(dir + "/shown.bin")));
  EXPECT_TRUE(testsupport::SameBytes(image.palette, colours));
}

// What pngtomap makes of maptopng's PNG file of the picture after the edit the batch
// makes in GIMP: the pixel (3, 2) set to 5 and the red of entry 1 to 77.
Bytes EditedByPngTools(const std::string& dir, const std::string& name, bool full_range) {
  std::vector<std::string> args = {"-f", "-o", "edit.png", name};
  if (full_range) args.insert(args.begin(), "--full-range");
  EXPECT_EQ(testsupport::RunProgram(MAPTOPNG_EXECUTABLE, args, dir).status, 0);
  Bytes png = pngtest::WithPixel(ReadFile(dir + "/edit.png"), 3, 2, 5);
  const pngtest::PngImage image = ReadPng(png);
  png = pngtest::WithPlteEntry(png, 1, {77, image.palette[4], image.palette[5]});
  WriteFile(dir + "/edit.png", png);
  EXPECT_EQ(testsupport::RunProgram(PNGTOMAP_EXECUTABLE, {"-f", "-o", "edit.map", "edit.png"}, dir)
                .status,
            0);
  return ReadFile(dir + "/edit.map");
}

TEST(GimpPlugIn, OpensSavesEditsAndRefusesInOneBatch) {
  const std::string dir = testsupport::MakeScratchDir();
  MakeProfile(dir);
  const std::vector<CorpusFile> corpus = Corpus();
  std::vector<std::string> commands;
  for (const CorpusFile& file : corpus) {
    WriteFile(dir + "/" + file.name, file.map);
    for (const char* scaling : {"0", "1"}) {
      const std::string out = dir + "/" + file.name + "." + scaling;
      const bool png = scaling[0] == '0' || file.shown_full_range;
      commands.push_back("(round-trip " + Quoted(dir + "/" + file.name) + " " + scaling + " " +
                         Quoted(out + ".map") + " " + Quoted(png ? out + ".png" : "") + ")");
    }
  }
  // Found by the extension in upper case, and by its first bytes under another name.
  WriteFile(dir + "/picture.dat", corpus[2].map);
  commands.push_back("(found-by-name " + Quoted(dir + "/picture.dat") + " " +
                     Quoted(dir + "/magic.map") + ")");
  commands.insert(commands.begin(), "(found-by-name " + Quoted(dir + "/SAMPLE.MAP") + " " +
                                        Quoted(dir + "/BY-NAME.MAP") + ")");
  // An interactive open and save without a display ask nothing.
  commands.push_back("(asked-without-display " + Quoted(dir + "/part.map") + " " +
                     Quoted(dir + "/asked.map") + ")");
  // The records survive an .xcf file.
  commands.push_back("(through-xcf " + Quoted(dir + "/records.map") + " " +
                     Quoted(dir + "/records.xcf") + " " + Quoted(dir + "/from-xcf.map") + ")");
  for (const char* scaling : {"0", "1"}) {
    commands.push_back("(edit " + Quoted(dir + "/records.map") + " " + scaling + " " +
                       Quoted(dir + "/edited." + scaling + ".map") + ")");
  }
  // The work above in one batch command, each refusal in one of its own.
  commands = {"(begin " + [&] {
    std::string all;
    for (const std::string& command : commands) all += command + " ";
    return all;
  }() + ")"};
  WriteFile(dir + "/png.map", pngtest::MakeRgbPng());
  WriteFile(dir + "/palette.map", testsupport::Chunk("M0", RandomBytes(770, 9, 64)));
  WriteFile(dir + "/wide.map", testsupport::PixelChunk(321, 1, testsupport::PackCodes({1})));
  for (const char* name : {"png.map", "palette.map", "wide.map"}) {
    const std::string path = Quoted(dir + "/" + name);
    commands.push_back("(file-map-load RUN-NONINTERACTIVE " + path + " ");
    commands.back() += path + " 0)";
  }
  commands.push_back("(save-new RGB RGB-IMAGE 4 4 " + Quoted(dir + "/rgb.map") + ")");
  commands.push_back("(save-new GRAY GRAY-IMAGE 4 4 " + Quoted(dir + "/grey.map") + ")");
  commands.push_back("(save-new INDEXED INDEXED-IMAGE 321 10 " + Quoted(dir + "/wide-out.map") +
                     ")");
  commands.push_back("(save-new INDEXED INDEXED-IMAGE 320 201 " + Quoted(dir + "/tall-out.map") +
                     ")");
  // Palettes: mappal's GIMP palette read by GIMP, GIMP's own read by mappal.
  ASSERT_EQ(testsupport::RunProgram(MAPPAL_EXECUTABLE,
                                    {"-o", "profile/palettes/from-mappal.gpl", "records.map"}, dir)
                .status,
            0);
  commands[0].insert(
      commands[0].size() - 1,
      "(palette-colours \"records\" " + Quoted(dir + "/imported.txt") + ") (make-palette)");

  const GimpRun gimp = RunGimp(dir, commands);
  ASSERT_EQ(gimp.status, 0) << gimp.err;
  EXPECT_EQ(gimp.err.find("Error: ("), std::string::npos) << gimp.err;

  for (const CorpusFile& file : corpus) {
    SCOPED_TRACE(file.name);
    for (const bool full_range : {false, true}) {
      std::string out = std::string(file.name) + (full_range ? ".1" : ".0");
      if (!full_range || file.shown_full_range) {
        ExpectOpenedAsMapShowsIt(dir, file.name, out + ".png", full_range);
      }
      if (file.written_by_map) {
        EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/" + out.append(".map")), file.map));
      }
    }
  }
  EXPECT_NE(gimp.err.find("short.map: the data ends before the picture does; the rest is zeros"),
            std::string::npos)
      << gimp.err;
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/BY-NAME.MAP"), corpus[0].map));
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/magic.map"), corpus[2].map));
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/from-xcf.map"), corpus[2].map));
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(dir + "/asked.map"), corpus[3].map));
  for (const bool full_range : {false, true}) {
    SCOPED_TRACE(full_range ? "edited, full range" : "edited");
    EXPECT_TRUE(testsupport::SameBytes(
        ReadFile(dir + std::string("/edited.") + (full_range ? "1" : "0") + ".map"),
        EditedByPngTools(dir, "records.map", full_range)));
  }

  const char* const refusals[] = {
      "file-map-load failed: not a MAP file: it does not begin with an E0, M0 or pixel chunk",
      "file-map-load failed: not a MAP picture: no pixels (0 x 0); a palette file opens with "
      "mappal as a palette",
      "file-map-load failed: unsupported picture size 321 x 1 (at most 320 pixels a row and "
      "64,000 in all)",
      "file-map-save failed: a MAP file holds an indexed picture: make the image one with "
      "Image > Mode > Indexed (at most 256 colours) first",
      "file-map-save failed: the image is 321 x 10 pixels; a MAP file holds at most 320 a row "
      "and 64,000 in all: make it smaller with Image > Scale Image or Image > Canvas Size",
      "file-map-save failed: the image is 320 x 201 pixels;",
  };
  for (const char* refusal : refusals) {
    EXPECT_NE(gimp.err.find(refusal), std::string::npos) << refusal << "\n" << gimp.err;
  }
  for (const char* name : {"rgb.map", "grey.map", "wide-out.map", "tall-out.map"}) {
    EXPECT_FALSE(testsupport::Exists(dir + "/" + name)) << name;
  }

  // GIMP's palette import shows mappal's colours; mappal reads GIMP's palette export.
  const auto records = Decoded(corpus[2].map);
  std::string colours = "(256 #(";
  for (unsigned i = 0; i < 256; ++i) {
    const std::uint8_t* triple = records->m0 + 2 + 3 * i;
    colours += (i == 0 ? "(" : " (") + std::to_string(triple[0] * 4) + " " +
               std::to_string(triple[1] * 4) + " " + std::to_string(triple[2] * 4) + ")";
  }
  const Bytes imported = ReadFile(dir + "/imported.txt");
  EXPECT_EQ(std::string(imported.begin(), imported.end()), colours + "))");
  ASSERT_EQ(testsupport::RunProgram(MAPPAL_EXECUTABLE,
                                    {"-o", "made.map", "profile/palettes/made-by-gimp.gpl"}, dir)
                .status,
            0);
  const Bytes made = ReadFile(dir + "/made.map");
  ASSERT_EQ(made.size(), 774U);
  EXPECT_EQ(Bytes(made.begin() + 4, made.begin() + 10), Bytes({0, 1, 0, 1, 1, 63}));
  EXPECT_EQ(Bytes(made.begin() + 10, made.begin() + 13), Bytes({32, 0, 0}));
}

}  // namespace

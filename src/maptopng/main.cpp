// maptopng: MAP pictures to 8-bit indexed PNG files that keep the indexes, the palette and
// the MAP file's records.
#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapkit.h"
#include "pngtools/converter_run.h"
#include "pngtools/messages.h"
#include "pngtools/png_conversion.h"
#include "platform/tool_main.h"

namespace {

using pngtools::Complain;
using pngtools::ShownName;

constexpr const char* kProgram = "maptopng";

constexpr const char* kUsage =
    "Usage: maptopng [-f] [-v] [-p PALETTE.MAP] [--full-range] [-o OUTPUT] FILE.MAP...\n"
    "Converts MAP pictures into 8-bit indexed PNG files with the same indexes, coloured as\n"
    "map /B colours a bitmap, that pngtomap turns back into the same MAP files.\n"
    "Each FILE.MAP becomes FILE.png (FILE.PNG after an upper-case extension).\n"
    "\n"
    "  -f              replace existing output files\n"
    "  -v              print a line for every file converted\n"
    "  -p PALETTE.MAP  colour the pictures by this file's M0 palette\n"
    "  --full-range    scale 6-bit colours to 0..255 ((v << 2) | (v >> 4)), not times 4\n"
    "  -o OUTPUT       the output file of a single FILE; \"-\" is standard output\n"
    "  --help          print this text\n"
    "  --version       print the version\n"
    "\n"
    "FILE \"-\" is standard input (written to standard output without -o); \"--\" ends the\n"
    "options. Exit status: 0 every file converted, 2 a file failed, 1 a bad command line.\n";

// The state that main creates once and the conversion functions share: MakePng takes its bytes
// from input, decodes into picture and leaves the PNG in output. A palette whose m0_length is 0
// counts as no palette, and the picture's own colours are used.
struct Run {
  pngtools::ToolOptions options;
  std::unique_ptr<mapkit_picture> palette;  // null without -p
  std::unique_ptr<mapkit_picture> picture = std::make_unique<mapkit_picture>();
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
};

bool RefuseEmptyPicture(const std::string& shown, const mapkit_picture& picture) {
  Complain(kProgram, shown,
           "no pixels to convert (" + std::to_string(picture.width) + " x " +
               std::to_string(picture.height) + "); a PNG file cannot hold an empty picture");
  return false;
}

// Decodes the MAP file in run.input; prints why when there is no picture to convert.
bool DecodePicture(const std::string& shown, Run& run) {
  mapkit_picture& picture = *run.picture;
  const int status = mapkit_decode(run.input.data(), run.input.size(), &picture);
  if (status == MAPKIT_ERROR_UNSUPPORTED_SIZE) {
    (void)mapkit_read_chunks(run.input.data(), run.input.size(), &picture);
    if (picture.width == 0) return RefuseEmptyPicture(shown, picture);
    Complain(kProgram, shown,
             "unsupported picture size " + std::to_string(picture.width) + " x " +
                 std::to_string(picture.height) + " (at most 320 pixels a row and 64,000 in all)");
    return false;
  }
  if (status < 0) {
    Complain(kProgram, shown, mapkit_status_string(status));
    return false;
  }
  if (picture.width == 0 || picture.height == 0) return RefuseEmptyPicture(shown, picture);
  if (status == MAPKIT_WARNING_TRUNCATED) {
    Complain(kProgram, shown, "warning: the data ends before the picture does; the rest is zeros");
  }
  return true;
}

// The MAP file in run.input as a PNG file in run.output.
bool MakePng(const std::string& shown, Run& run, std::size_t& size) {
  if (!DecodePicture(shown, run)) return false;
  const mapkit_picture& picture = *run.picture;
  // The bitmap's colours as map /B chooses them: a palette file's M0 over the picture's own.
  const std::uint8_t* colours =
      run.palette != nullptr && run.palette->m0_length != 0 ? run.palette->m0 : picture.m0;
  pngtools::PngFile png;
  const pngtools::Scaling scaling =
      run.options.full_range ? pngtools::Scaling::kFullRange : pngtools::Scaling::kTimesFour;
  if (const int error = pngtools::PictureToPng(picture, colours, png, scaling); error != 0) {
    Complain(kProgram, shown, std::string("cannot make the PNG file: ") + spng_strerror(error));
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(png.data);
  run.output.assign(bytes, bytes + png.size);
  size = png.size;
  pngtools::FreePng(png);
  return true;
}

// Fits MakePng to the callback form that RunConverter is given, adding the program name and the
// output extension. The file's bytes must be in run.input by the time MakePng is called, because
// DecodePicture reads them from there.
bool Convert(const std::string& file, Run& run) {
  return pngtools::ConvertFile(kProgram, "png", file, run, MakePng);
}

}  // namespace

int ToolMain(int argc, char** argv) {
  Run run;
  return pngtools::RunConverter(kProgram, kUsage, pngtools::kFullRangeOption, argc, argv, run,
                                Convert);
}

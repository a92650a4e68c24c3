// pngtomap: PNG files to MAP pictures. Indexed pictures keep their indexes (and, from a PNG
// that maptopng made, the MAP file's records); other pictures are mapped to a palette.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapkit.h"
#include "pngtools/converter_run.h"
#include "pngtools/messages.h"
#include "pngtools/png_conversion.h"
#include "pngtools/records_chunk.h"
#include "platform/tool_main.h"

namespace {

using pngtools::Complain;
using pngtools::ShownName;

constexpr const char* kProgram = "pngtomap";

constexpr const char* kUsage =
    "Usage: pngtomap [-f] [-v] [-p PALETTE.MAP] [--remap] [-o OUTPUT] FILE.png...\n"
    "Converts PNG files (at most 320 pixels a row, 64,000 in all) into MAP pictures.\n"
    "Each FILE.png becomes FILE.map (FILE.MAP after an upper-case extension). Indexed\n"
    "pictures keep their indexes; a PNG file that maptopng made gives back its MAP file.\n"
    "\n"
    "  -f              replace existing output files\n"
    "  -v              print a line for every file converted\n"
    "  -p PALETTE.MAP  the E0 and M0 records of this file go into the MAP files, and\n"
    "                  truecolour and greyscale pictures are mapped to its palette\n"
    "  --remap         map indexed pictures by colour to that palette as well\n"
    "  -o OUTPUT       the output file of a single FILE; \"-\" is standard output\n"
    "  --help          print this text\n"
    "  --version       print the version\n"
    "\n"
    "FILE \"-\" is standard input (written to standard output without -o); \"--\" ends the\n"
    "options. Exit status: 0 every file converted, 2 a file failed, 1 a bad command line.\n";

// One Run serves every FILE in turn, so MakeMap finds what the previous FILE left in picture, work
// and both buffers. RunConverter and ConvertFile are templates that reach options, palette,
// picture, input and output by these names; renaming one breaks them.
struct Run {
  pngtools::ToolOptions options;
  std::unique_ptr<mapkit_picture> palette;  // null without -p
  std::unique_ptr<mapkit_picture> picture = std::make_unique<mapkit_picture>();
  std::unique_ptr<pngtools::PngWork> work = std::make_unique<pngtools::PngWork>();
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
};

// The PNG file in run.input as a MAP file in run.output.
bool MakeMap(const std::string& shown, Run& run, std::size_t& size) {
  pngtools::PngToPictureSettings settings;
  settings.palette = run.palette.get();
  settings.remap = run.options.remap;
  mapkit_picture& picture = *run.picture;
  const pngtools::PngResult result =
      pngtools::PngToPicture(run.input.data(), run.input.size(), settings, *run.work, picture);
  if (result.status != pngtools::PngStatus::kConverted) {
    Complain(kProgram, shown, pngtools::DescribeRefusal(result));
    return false;
  }
  if (settings.palette == nullptr &&
      pngtools::HoldsDamagedRecordsChunk(run.input.data(), run.input.size())) {
    Complain(kProgram, shown,
             std::string("warning: the ") + pngtools::kRecordsChunkName +
                 " chunk is damaged (its CRC is wrong); its E0 and M0 records are dropped");
  }
  run.output.resize(mapkit_encode_bound(picture.width, picture.height));
  const int status = mapkit_encode(&picture, run.output.data(), run.output.size(), &size);
  if (status != MAPKIT_OK) {
    Complain(kProgram, shown, std::string("cannot encode: ") + mapkit_status_string(status));
    return false;
  }
  return true;
}

// Binds MakeMap to the shared steps. "map" stays lower-case here; OutputNameFor raises it where
// the input's extension is upper-case, so PIC.PNG gives PIC.MAP.
bool Convert(const std::string& file, Run& run) {
  return pngtools::ConvertFile(kProgram, "map", file, run, MakeMap);
}

}  // namespace

int ToolMain(int argc, char** argv) {
  Run run;
  return pngtools::RunConverter(kProgram, kUsage, pngtools::kRemapOption, argc, argv, run, Convert);
}

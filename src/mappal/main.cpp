// mappal: a MAP file's palette into the palette files of other programs, and their palette
// files back into MAP palette files.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mapkit.h"
#include "mappal/palette_formats.h"
#include "pngtools/converter_run.h"
#include "pngtools/messages.h"
#include "pngtools/palette_file.h"
#include "pngtools/png_conversion.h"
#include "platform/tool_main.h"

namespace {

using mappal::Format;
using pngtools::Complain;

constexpr const char* kProgram = "mappal";

constexpr const char* kUsage =
    "Usage: mappal [-f] [-v] [-p PALETTE.MAP] [--full-range] [-o OUTPUT] FILE...\n"
    "Turns the palette of MAP files (pictures or palette files), as map /B colours a bitmap,\n"
    "into palette files of other programs, and their palette files back into MAP palette\n"
    "files. The extension of OUTPUT chooses the format:\n"
    "  .gpl  GIMP palette          .pal  JASC-PAL (Paint Shop Pro, Aseprite, Pixelorama)\n"
    "  .act  Adobe colour table    .vga  raw VGA palette of 6-bit values (768 bytes)\n"
    "  .png  swatch of 16 x 16 cells, index order left to right, top to bottom\n"
    "FILE.MAP becomes FILE.gpl without -o; a palette file in any of these formats (or an\n"
    "indexed PNG file) becomes FILE.map, a MAP file of an M0 chunk.\n"
    "\n"
    "  -f              replace existing output files\n"
    "  -v              print a line for every file converted\n"
    "  -p PALETTE.MAP  colour by this file's M0 palette; a MAP palette file made keeps its E0\n"
    "                  chunk, and its M0 chunk while the colours are still its colours\n"
    "  --full-range    scale 6-bit colours to 0..255 ((v << 2) | (v >> 4)), not times 4\n"
    "  -o OUTPUT       the output file of a single FILE; \"-\" is standard output\n"
    "  --help          print this text\n"
    "  --version       print the version\n"
    "\n"
    "FILE \"-\" is standard input (written to standard output without -o); \"--\" ends the\n"
    "options. Exit status: 0 every file converted, 2 a file failed, 1 a bad command line.\n";

struct Run {
  pngtools::ToolOptions options;
  std::unique_ptr<mapkit_picture> palette;  // null without -p
  std::unique_ptr<mapkit_picture> picture = std::make_unique<mapkit_picture>();
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  Format input_format = Format::kMap;
  Format output_format = Format::kGimp;
  std::string name;  // the palette's name in the text formats
};

void AppendChunk(std::vector<std::uint8_t>& out, const char* tag, const std::uint8_t* content,
                 std::size_t size) {
  out.insert(out.end(),
             {static_cast<std::uint8_t>(tag[0]), static_cast<std::uint8_t>(tag[1]),
              static_cast<std::uint8_t>(size & 0xFFU), static_cast<std::uint8_t>(size >> 8U)});
  out.insert(out.end(), content, content + size);
}

// The MAP file in run.input as a palette file of run.output_format.
bool MakePalette(const std::string& shown, Run& run, std::size_t& size) {
  mapkit_picture& picture = *run.picture;
  const int status = mapkit_read_chunks(run.input.data(), run.input.size(), &picture);
  if (status == MAPKIT_WARNING_TRUNCATED) {
    Complain(kProgram, shown, "warning: a chunk is cut short; the rest is the built-in palette");
  }
  const std::uint8_t* colours =
      run.palette != nullptr && run.palette->m0_length != 0 ? run.palette->m0 : picture.m0;
  const pngtools::Scaling scaling =
      run.options.full_range ? pngtools::Scaling::kFullRange : pngtools::Scaling::kTimesFour;
  run.output = mappal::WritePalette(run.output_format, picture, colours, scaling, run.name);
  if (run.output.empty()) {
    Complain(kProgram, shown, "cannot make the PNG file");
    return false;
  }
  size = run.output.size();
  return true;
}

// The palette file in run.input as a MAP palette file: its E0 chunk (from -p) and M0 chunk.
bool MakeMapPalette(const std::string& shown, Run& run, std::size_t& size) {
  mappal::Colours colours;
  if (const std::string error = mappal::ReadPalette(run.input_format, run.input, colours);
      !error.empty()) {
    Complain(kProgram, shown, error);
    return false;
  }
  mapkit_picture& picture = *run.picture;
  mapkit_picture_init(&picture);
  pngtools::ChooseRecords(colours.colour.data(), colours.count, run.palette.get(),
                          pngtools::RecordsMatch::kWholeRange, picture);
  // A palette file always says its colours, even where they are the built-in ones.
  if (picture.m0_length == 0) picture.m0_length = pngtools::kM0ContentSize;
  run.output.clear();
  if (picture.e0_length != 0) {
    AppendChunk(run.output, "E0", picture.e0, pngtools::kE0ContentSize);
  }
  AppendChunk(run.output, "M0", picture.m0, pngtools::kM0ContentSize);
  size = run.output.size();
  return true;
}

// The name of a palette made from file: the file's name without folder and extension.
std::string PaletteName(const std::string& file) {
  if (pngtools::IsStandardStream(file)) return "MAP palette";
  std::string name = file.substr(file.find_last_of("/\\") + 1);
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    name.resize(dot);
  }
  return name;
}

// Palette files (by their extension or first bytes) become MAP palette files; MAP files
// palette files of run.output_format.
bool Make(const std::string& shown, Run& run, std::size_t& size) {
  if (run.input_format != Format::kMap || mappal::LooksLikePaletteFile(run.input)) {
    return MakeMapPalette(shown, run, size);
  }
  if (!pngtools::BeginsAsMapFile(run.input)) {
    Complain(kProgram, shown, "not a MAP file or a palette file");
    return false;
  }
  if (run.output_format == Format::kMap) {
    Complain(kProgram, pngtools::ShownName(run.options.output, true),
             "no palette format has this extension (.gpl, .pal, .act, .vga, .png)");
    return false;
  }
  return MakePalette(shown, run, size);
}

bool Convert(const std::string& file, Run& run) {
  run.input_format = mappal::FormatOfName(file);
  run.name = PaletteName(file);
  // The output's default name needs to know what a file of another extension holds;
  // standard input goes to standard output, so it is read once, by ConvertFile.
  bool palette_input = run.input_format != Format::kMap;
  if (!palette_input && !pngtools::IsStandardStream(file) &&
      pngtools::ReadWholeFile(file, run.input) == 0) {
    palette_input = mappal::LooksLikePaletteFile(run.input);
  }
  run.output_format = Format::kGimp;
  if (run.options.has_output && !pngtools::IsStandardStream(run.options.output)) {
    run.output_format = mappal::FormatOfName(run.options.output);
  }
  const Format named = run.output_format == Format::kMap ? Format::kGimp : run.output_format;
  return pngtools::ConvertFile(kProgram, palette_input ? "map" : mappal::ExtensionOf(named), file,
                               run, Make);
}

}  // namespace

int ToolMain(int argc, char** argv) {
  Run run;
  return pngtools::RunConverter(kProgram, kUsage, pngtools::kFullRangeOption, argc, argv, run,
                                Convert);
}

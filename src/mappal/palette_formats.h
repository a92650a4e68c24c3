// Palette files of other programs, written from an M0 content and read into colours: GIMP
// palettes, JASC-PAL, Adobe colour tables, raw 6-bit VGA palettes and swatch PNG files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mapkit.h"
#include "pngtools/colours.h"

namespace mappal {

enum class Format { kGimp, kJasc, kAct, kVga, kPng, kMap };

// The format a file name's extension names (either case); kMap for any other name.
Format FormatOfName(const std::string& name);

// The extension (lower case, without the dot) of a format.
const char* ExtensionOf(Format format);

// A palette read from a file: count colours (1 to 256) for indexes 0, 1, ...
struct Colours {
  std::array<pngtools::Rgb, 256> colour{};
  unsigned count = 0;
};

// A swatch PNG shows index i as a cell of this many pixels square, 16 cells a row.
constexpr unsigned kSwatchCell = 12;

// The palette file of format (not kMap) for the picture's records: the 256 colours of
// colour_m0 (an M0 content) as ColourTable gives them under scaling (a VGA palette holds
// the 6-bit values themselves). name is the palette's name in the text formats. A PNG
// swatch carries the picture's records as pngtomap reads them. Empty when libspng fails.
std::vector<std::uint8_t> WritePalette(Format format, const mapkit_picture& picture,
                                       const std::uint8_t* colour_m0, pngtools::Scaling scaling,
                                       const std::string& name);

// Reads a palette file of format (not kMap), or the format its first bytes show for
// kMap: a GIMP palette, JASC-PAL or PNG file. A .pal file may also be a RIFF palette.
// Returns "" or why it cannot be read.
std::string ReadPalette(Format format, const std::vector<std::uint8_t>& bytes, Colours& colours);

// Whether bytes begin as a palette file in a format that says so in its first bytes.
bool LooksLikePaletteFile(const std::vector<std::uint8_t>& bytes);

}  // namespace mappal

// Pictures to indexed PNG files and PNG files to pictures, over libspng.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mapkit.h"
#include "pngtools/colours.h"

namespace pngtools {

// zlib's levels. Larger pictures get kPngCompressionLevel: zlib takes most of maptopng's
// time there, and a higher level would leave too little room under half the time of map
// run once a file. Level 9 goes to pictures of up to kStrongestCompressionPixels, where it
// costs no more than the lower level at full size, and to pictures whose runs are
// kLongRun pixels or longer on average, where its search for a match ends at once.
// bench/whole_process.sh measures the time, bench/png_size.py the sizes; the README has
// the figures.
constexpr int kPngCompressionLevel = 5;
constexpr std::size_t kStrongestCompressionPixels = 16000;
constexpr std::size_t kLongRun = 128;

// A finished PNG file in memory, owned: released by FreePng.
struct PngFile {
  void* data = nullptr;
  std::size_t size = 0;
};
void FreePng(PngFile& png);

// Encodes the picture (width and height not 0) as an indexed PNG: PLTE from colour_m0 (an
// M0 content) as ColourTable gives them, up to the largest index used when colour_m0 is the
// picture's own M0, else all 256; rows of 1, 2, 4 or 8 bits, the fewest that hold the PLTE's
// indexes; the picture's records in the records chunk. Colours are scaled by scaling.
// Returns 0 or a libspng error (spng_strerror tells it).
int PictureToPng(const mapkit_picture& picture, const std::uint8_t* colour_m0, PngFile& png,
                 Scaling scaling = Scaling::kTimesFour);

// How a picture's colours are held against the M0 of the records it came with.
enum class RecordsMatch {
  kWholeRange,   // they must show every entry first to last index
  kEntriesHeld,  // they must show the entries they hold (a PLTE cut after the largest index)
  kChanged       // they are known to have changed: only the E0 is taken
};

// The records of an indexed picture from its palette (count colours, for indexes 0, 1, ...)
// and the records it came with (from, null when none): those records when the palette
// still shows their M0's colours under either scaling; else an M0 made from the palette by
// the scaling it shows (ScalingOf), and from's E0. pngtomap, mappal and the GIMP plug-in
// save through it.
void ChooseRecords(const Rgb* colours, unsigned count, const mapkit_picture* from,
                   RecordsMatch match, mapkit_picture& picture);

enum class PngStatus {
  kConverted,
  kNotPng,          // no PNG signature
  kDamaged,         // libspng refused it: error tells why
  kTooLarge,        // wider than 320 or more than 64,000 pixels
  kNeedsPalette,    // truecolour or greyscale, and no palette to map it to
  kEmptyPalette,    // the palette to map to has no entries (first index above last)
  kBadRecordsChunk  // a records chunk of neither form
};

struct PngToPictureSettings {
  // A palette file's records (mapkit_read_chunks), or null. When given, the picture takes
  // its E0 and M0 records, and colours are mapped to its palette.
  const mapkit_picture* palette = nullptr;
  // Map an indexed picture's pixels by colour to the palette's nearest entries.
  bool remap = false;
  // Fuzzing only: accept wrong CRCs and Adler-32 sums, so that mutated inputs get past them.
  bool ignore_checksums = false;
};

struct PngResult {
  PngStatus status = PngStatus::kConverted;
  int error = 0;  // libspng's error with kDamaged
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned colour_type = 0;
};

// Room for decoding: one picture's rows in the largest form read (8-bit RGB), and the cache
// of the colour mapping.
struct PngWork {
  std::array<std::uint8_t, std::size_t{3} * MAPKIT_MAX_PIXELS> rows{};
  NearestCache cache;
};

// Reads the PNG file data[0..size) into picture: width, height, pixels and the records to
// encode it with.
PngResult PngToPicture(const void* data, std::size_t size, const PngToPictureSettings& settings,
                       PngWork& work, mapkit_picture& picture);

// Why a file was refused, as a message tells it ("not a PNG file", libspng's text, ...).
std::string DescribeRefusal(const PngResult& result);

}  // namespace pngtools

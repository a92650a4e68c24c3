// Pictures to indexed PNG files and PNG files to pictures, over libspng.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mapkit.h"
#include "pngtools/colours.h"

namespace pngtools {

// zlib's level for the picture data, chosen on a folder of drawn 320 x 200 pictures, where
// zlib takes most of maptopng's time. Instructions a picture and PNG bytes against MAP
// bytes: level 4 3.9 M, 1.15x; level 5 4.5 M, 1.11x; level 6 (zlib's default) 5.9 M, 1.04x;
// level 9 15 M, 0.98x. At level 6 a run over the folder took about half the time of map
// run once a file; level 4 leaves room. bench/whole_process.sh measures it.
constexpr int kPngCompressionLevel = 4;

// A finished PNG file in memory, owned: released by FreePng.
struct PngFile {
  void* data = nullptr;
  std::size_t size = 0;
};
void FreePng(PngFile& png);

// Encodes the picture (width and height not 0) as an 8-bit indexed PNG: PLTE of 256
// entries from colour_m0 (an M0 content) as ColourTable gives them under scaling, the
// picture's records in the records chunk. Returns 0 or a libspng error (spng_strerror tells
// it).
int PictureToPng(const mapkit_picture& picture, const std::uint8_t* colour_m0, PngFile& png,
                 Scaling scaling = Scaling::kTimesFour);

// The records of an indexed picture from its palette (count colours, the first of them for
// indexes 0, 1, ...) and the records it came with (from, null when none): those records
// when the palette still shows their M0's colours under either scaling; else an M0 made
// from the palette by the scaling it shows (ScalingOf), and from's E0. pngtomap and the
// editor plug-in save through it.
void ChooseRecords(const Rgb* colours, unsigned count, const mapkit_picture* from,
                   mapkit_picture& picture);

enum class PngStatus {
  kConverted,
  kNotPng,          // no PNG signature
  kDamaged,         // libspng refused it: error tells why
  kTooLarge,        // wider than 320 or more than 64,000 pixels
  kNeedsPalette,    // truecolour or greyscale, and no palette to map it to
  kEmptyPalette,    // the palette to map to has no entries (first index above last)
  kBadRecordsChunk  // a records chunk of the wrong size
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

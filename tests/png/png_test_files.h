// PNG and MAP files for the palette and editor tests: PNG files read and edited through
// libspng, MAP files through mapkit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "mapkit.h"
#include "test_support.h"

namespace pngtest {

using testsupport::Bytes;

struct PngImage {
  unsigned width = 0;
  unsigned height = 0;
  unsigned colour_type = 0;
  Bytes palette;  // PLTE: red, green, blue of each entry
  Bytes pixels;   // indexes (8 bits) or the decoded bytes of other types
};

// The 32-bit big-endian word at b[at], as PNG chunk lengths are stored.
std::uint32_t BigEndian(const Bytes& b, std::size_t at);

// PNG's CRC-32 of data[0..size), worked out bit by bit apart from the tools' zlib.
std::uint32_t Crc(const std::uint8_t* data, std::size_t size);

// Decodes a PNG file as its own form (indexes for indexed files); fails the test on error.
PngImage ReadPng(const Bytes& png);

// The PNG file with the chunk's PLTE entry set to colour, its CRC made again.
Bytes WithPlteEntry(Bytes png, unsigned index, std::array<std::uint8_t, 3> colour);

// The PNG file without its chunks of this type.
Bytes WithoutChunk(const Bytes& png, const char* type);

// The PNG file with the pixel at (x, y) set to index, re-encoded with its other chunks
// (the records chunk among them) kept: an 8-bit indexed file.
Bytes WithPixel(const Bytes& png, unsigned x, unsigned y, std::uint8_t index);

// A small truecolour PNG file.
Bytes MakeRgbPng();

// The full-range colour of a 6-bit value: (v << 2) | (v >> 4).
inline std::uint8_t FullRange(std::uint8_t six) {
  return static_cast<std::uint8_t>(six << 2U | six >> 4U);
}

std::unique_ptr<mapkit_picture> Decoded(const Bytes& map);
Bytes Encoded(const mapkit_picture& picture);

}  // namespace pngtest

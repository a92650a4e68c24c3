// What the desktop loaders (the gdk-pixbuf module and the Qt image plugin) share: telling a
// MAP file by its first bytes, gathering a file's bytes up to the most a MAP file can
// need, decoding them with a reason for every refusal, the colours a decoded picture shows
// (those of the bitmap `map /B` writes), and a picture made from an indexed image and its
// colour table for writing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mapkit.h"

namespace loaders {

// The most bytes a MAP file can need: an E0 and an M0 chunk, the pixel chunk's header, and
// a code stream of one 11-bit code for each run-length byte, at most two of which make a
// pixel (the pair 0x90 0x00), for the largest picture. Nothing past it can change what a
// file decodes to; a longer input is refused.
constexpr std::size_t kMaxFileSize = 262 + 774 + 9 + (2 * MAPKIT_MAX_PIXELS * 11) / 8;

// How many first bytes LooksLikePicture looks at.
constexpr std::size_t kSignatureSize = 9;

// A MAP file as the writer writes it begins with a whole E0 chunk (45 30 02 01), a whole
// M0 chunk (4D 30 02 03), or a pixel chunk header: X0 (or X1), a width below 512 and the
// code width 11 at offset 8. The MIME type and the magic entry follow the same rule.
bool LooksLikePicture(const std::uint8_t* head, std::size_t size);

// A file's bytes as they arrive, held up to kMaxFileSize. The caller owns it (it is too
// large for a stack) and starts it with size 0.
struct FileBuffer {
  std::size_t size = 0;
  std::uint8_t bytes[kMaxFileSize];
};

// Appends data[0..count); false, and nothing appended, when the file would grow past
// kMaxFileSize.
bool Append(FileBuffer& buffer, const void* data, std::size_t count);

// The text of the refusal of an input longer than kMaxFileSize.
const char* TooLargeReason();

enum class DecodeStatus {
  kComplete,  // every pixel came from the file
  kCut,       // the file ended early: the rest of the picture is zeros, as `map` gives it
  kRefused,   // no picture: reason says why
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kRefused;
  const char* reason = "";  // a static English sentence when refused
};

// Decodes data[0..size) into picture (records, width, height, pixels). A picture needs a
// pixel chunk and at least one pixel; one larger than mapkit holds is refused by its size.
DecodeResult Decode(const std::uint8_t* data, std::size_t size, mapkit_picture& picture);

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// The 256 colours a decoded picture shows, as the bitmap that `map /B` writes holds them:
// the M0 record's entries first to last index (the file's chunk over the built-in
// palette), each 6-bit value times 4 within 8 bits; every other entry black.
void EffectivePalette(const mapkit_picture& picture, Rgb* colours);

// An indexed image for writing: rows of palette indexes and its colour table (1 to 256
// 8-bit colours).
struct IndexedImage {
  unsigned width = 0;
  unsigned height = 0;
  const std::uint8_t* pixels = nullptr;  // row r at pixels + r * row_stride
  std::size_t row_stride = 0;
  const Rgb* colours = nullptr;
  unsigned colour_count = 0;
};

// Sets picture (from mapkit_picture_init's state) to the image with an M0 record made from
// its colour table as pngtomap makes one: each value v becomes min((v + 2) / 4, 63), first
// index 0, last index count - 1, later entries zero. nullptr, or the reason the image
// cannot be a MAP picture.
const char* PictureFromIndexed(const IndexedImage& image, mapkit_picture& picture);

}  // namespace loaders

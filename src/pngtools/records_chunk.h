// The PNG chunk "maPr" that carries a MAP file's E0 and M0 records through a PNG file, so
// that the MAP file can be made again byte for byte.
//
// The name makes it ancillary (lower-case first letter: viewers ignore it), private
// (lower-case second letter) and safe to copy (lower-case fourth letter: editors keep it
// when they re-save the picture). Its content, 1,032 bytes:
//   offset 0     E0 length word as read (16 bits, little-endian; 0: no E0 chunk)
//   offset 2     E0 content, 258 bytes
//   offset 260   M0 length word as read (0: no M0 chunk)
//   offset 262   M0 content, 770 bytes: first index, last index, 256 triples of 6-bit colours
// The contents are whole even where the length word is smaller or 0: they hold what the
// decoder left in the records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mapkit.h"

namespace pngtools {

inline constexpr char kRecordsChunkName[] = "maPr";
constexpr std::size_t kRecordsChunkSize = 2 + 258 + 2 + 770;

void WriteRecordsChunk(const mapkit_picture& picture, std::uint8_t* chunk);

// Takes a chunk's records into picture (lengths and contents). False when its size is not
// the one above.
bool ReadRecordsChunk(const std::uint8_t* chunk, std::size_t size, mapkit_picture& picture);

// Whether the PNG file png[0..size) holds a records chunk whose CRC is wrong, which readers
// drop as damaged.
bool HoldsDamagedRecordsChunk(const std::uint8_t* png, std::size_t size);

}  // namespace pngtools

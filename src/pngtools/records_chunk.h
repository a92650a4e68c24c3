// The PNG chunk "maPr" that carries a MAP file's E0 and M0 records through a PNG file, so
// that the MAP file can be made again byte for byte.
//
// The name makes it ancillary (lower-case first letter: viewers ignore it), private
// (lower-case second letter) and safe to copy (lower-case fourth letter: editors keep it
// when they re-save the picture).
//
// The records, 1,032 bytes:
//   offset 0     E0 length word as read (16 bits, little-endian; 0: no E0 chunk)
//   offset 2     E0 content, 258 bytes
//   offset 260   M0 length word as read (0: no M0 chunk)
//   offset 262   M0 content, 770 bytes: first index, last index, 256 triples of 6-bit colours
// The contents are whole even where the length word is smaller or 0: they hold what the
// decoder left in the records.
//
// Two forms. The first, of exactly 1,032 bytes, is the records as they are. The second,
// which maptopng writes, is never 1,032 bytes long:
//   offset 0     2, the form
//   offset 1     CRC-32 of the PLTE's entries as written (big-endian)
//   offset 5     a raw deflate stream of the records, with every M0 colour byte XORed
//                with what the file already shows: for an entry first to last index that
//                the PLTE holds, its PLTE value divided by 4; for any other entry, the
//                built-in palette's when there is no M0 chunk, else 0. An M0 that the
//                PLTE shows, or no M0 at all, is then zeros.
// A PLTE whose entries no longer have that CRC was changed after maptopng wrote the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mapkit.h"
#include "pngtools/colours.h"

namespace pngtools {

inline constexpr char kRecordsChunkName[] = "maPr";
constexpr std::size_t kRecordsSize = 2 + 258 + 2 + 770;

// The PLTE of a PNG file: entries 0 to count - 1.
struct PlteEntries {
  const Rgb* colour = nullptr;
  unsigned count = 0;
};

// Room for the chunk's content in the second form: the records stored, not compressed,
// are its largest.
struct RecordsChunk {
  std::array<std::uint8_t, kRecordsSize + 64> bytes{};
  std::size_t size = 0;
};

// The picture's records in the second form, against the PLTE that the file gets. False
// when zlib has no memory.
bool WriteRecordsChunk(const mapkit_picture& picture, PlteEntries plte, RecordsChunk& chunk);

enum class RecordsRead {
  kRead,         // the records are in picture
  kPlteChanged,  // second form, read, but the PLTE is not the one it was written with
  kDamaged       // neither form
};

// Takes a chunk's records into picture (lengths and contents).
RecordsRead ReadRecordsChunk(const std::uint8_t* chunk, std::size_t size, PlteEntries plte,
                             mapkit_picture& picture);

// Whether the PNG file png[0..size) holds a records chunk whose CRC is wrong, which readers
// drop as damaged.
bool HoldsDamagedRecordsChunk(const std::uint8_t* png, std::size_t size);

}  // namespace pngtools

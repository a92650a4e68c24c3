// The straightforward picture writer, kept as the reference that the fast writer in
// src/codec is checked against: its string table is placed by the word-sum hash (the sum of
// the current string's 16-bit words, so every byte tried costs the length of the current
// string), probed with a second step, and every code goes out on its own. It writes into
// memory. Which codes are written depends only on which strings the table holds, never on
// their slots, so it writes the same file as the fast writer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "codec/map_format.h"
#include "codec/picture_writer_internal.h"
#include "common/image.h"

namespace mapkit::reference {

inline constexpr std::uint16_t kStringTableSlots = 4091;  // a prime
inline constexpr std::uint16_t kEmptySlot = 0xFFFF;       // byte field of an empty slot
inline constexpr std::uint16_t kNoPrefixSlot = 0xFFFF;    // prefix of the single bytes

struct StringSlot {
  std::uint16_t byte;    // last byte of the string, or kEmptySlot
  std::uint16_t prefix;  // slot of the string without its last byte
  std::uint16_t code;
};

struct WordSumWriter {
  std::array<StringSlot, kStringTableSlots> table;
  // The current string, the byte under test and one spare byte for the hash. Within a block
  // a string is at most one byte longer than the longest before it, so it stays within
  // kCodesPerBlock bytes.
  std::array<std::uint8_t, kCodesPerBlock + 2> current;
  std::uint16_t length = 0;
  std::uint16_t current_slot = 0;
  std::uint16_t next_code = kFirstStringCode;
  std::uint8_t code_width = kNarrowestCodeWidth;
  bool first_byte = true;
  std::uint32_t bits = 0;  // code bits not yet stored, the earliest at bit 0
  unsigned bit_count = 0;
  std::size_t length_word = 0;  // offset of the X0 chunk's length word in file
  std::vector<std::uint8_t> file;
};

struct WordSumLookup {
  bool found;
  std::uint16_t slot;  // where the string stands, or the empty slot where it belongs
};

void ResetTable(WordSumWriter& writer);

// Looks up (prefix, byte); the current string, which ends with byte, is in writer.current.
WordSumLookup FindString(WordSumWriter& writer, std::uint8_t byte, std::uint16_t prefix);

// The present records and the X0 chunk's header.
void BeginFile(WordSumWriter& writer, const PictureState& picture);

// The LZW step for one byte of the run-length stream.
void EncodeByte(WordSumWriter& writer, std::uint8_t byte);

// The last code, the last byte completed with 0 bits, and the length word; the whole file.
const std::vector<std::uint8_t>& FinishFile(WordSumWriter& writer);

// The MAP file of the picture, as WritePictureFile writes it.
std::vector<std::uint8_t> WritePicture(const ImageBuffer& image, const PictureState& picture);

}  // namespace mapkit::reference

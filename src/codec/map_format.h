// The MAP picture file, stated once for the reader and the writer.
//
// Byte order: every multi-byte field is a 16-bit little-endian word, and the file is a
// sequence of words from offset 0 (chunks start at even offsets).
//
// Chunks, each [tag:2][length:2][length bytes]:
//   "E0" (word 0x3045)  262 bytes, length 258: opaque content, carried through unread.
//   "M0" (word 0x304D)  774 bytes, length 770: first_index:1 last_index:1 palette:768
//                       (256 triples red, green, blue of 6-bit values, entry i at 3*i).
//   "X?" (low byte 'X') pixel chunk, always last:
//        [width:2][height:2][max_code_width:1][code stream ...]
//        bit 0 of the second tag byte clear = X0, one pixel per byte; set = X1, two 4-bit
//        pixels per byte (low nibble left), ceil(width / 2) bytes per row.
//        length = 5 + code stream bytes, kept to 16 bits; no reader uses it.
// E0 and M0 come in any order, any number of times, before the pixel chunk. Any other tag
// ends the chunks: the file has no pixels. Files we write: [E0] [M0] X0.
//
// Pixel data runs over all rows as one stream through two layers.
//
// Run-length layer, escape byte 0x90, with a run byte that starts at 0x00:
//   b (not 0x90)   -> b; the run byte becomes b
//   0x90 0x00      -> 0x90; the run byte becomes 0x90
//   0x90 n (2..255)-> the run byte n - 1 more times
//   0x90 0x01      -> the run byte 256 more times (an 8-bit counter, decremented first)
//   The writer escapes every 0x90 as 0x90 0x00 and codes runs of 4..255.
//
// LZW layer: codes 0..255 are single bytes; 256 is never written; new strings are numbered
// 257, 258, ... The stream is a series of blocks, each starting from the 256 single bytes;
// code k of a block (k = 1, 2, ...) is 9 bits for k <= 256, 10 for k <= 768, 11 for
// k <= 1792, never narrower than 9. A block ends after the code k whose successor would
// need more than max_code_width bits (a value above 11 counts as 11): 1792 codes with 11,
// 768 with 10, 256 with 9. Code k makes string 256 + k: string(k) + first byte of
// string(k + 1). Code k may be 255 + k, the string code k - 1 is making. No clear code, no
// end code; the writer matches greedily. Codes are packed least significant bit first from
// offset 9 of the chunk; the last byte is completed with 0 bits.
#pragma once

#include <cstdint>

namespace mapkit {

inline constexpr std::uint8_t kPixelTagByte = 0x58;  // 'X'
// Where the code stream starts within the pixel chunk: tag, length, width, height, width byte.
inline constexpr std::uint16_t kCodeStreamOffset = 9;

// Run-length layer.
inline constexpr std::uint8_t kRunEscape = 0x90;
inline constexpr std::uint32_t kShortestCodedRun = 4;
inline constexpr std::uint32_t kLongestCodedRun = 255;

// How many times the run byte repeats after an escape whose count byte is n (1 to 255): n - 1,
// and 256 for 1, whose 8-bit counter is counted down once before it is first tested.
constexpr unsigned RunRepeats(std::uint8_t n) {
  return static_cast<std::uint8_t>(n - 2) + 1u;  // the counter's wrap, 1 - 2 = 255
}
static_assert(RunRepeats(1) == 256 && RunRepeats(2) == 1 && RunRepeats(255) == 254);

// LZW layer.
inline constexpr std::uint16_t kSingleByteCodes = 256;  // codes 0..255
inline constexpr std::uint16_t kFirstStringCode = 257;  // 256 is never written
inline constexpr std::uint8_t kNarrowestCodeWidth = 9;
inline constexpr std::uint16_t kNarrowestCodeMask = (1u << kNarrowestCodeWidth) - 1;
inline constexpr std::uint8_t kMaxCodeWidth = 11;
// The most codes one block holds, all widths together: 256 of 9 bits, 512 of 10, 1,024 of 11.
// It is also the longest string a block can make, one byte longer per code at most.
inline constexpr std::uint16_t kCodesPerBlock = (1u << kMaxCodeWidth) - kSingleByteCodes;
static_assert(kCodesPerBlock == 1792);

}  // namespace mapkit

// The picture reader's working parts. Callers hold them inside a PictureReader
// (picture_reader.h) and never look into them; the reader, its tests and the reference
// reader do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/map_format.h"
#include "common/check.h"
#include "common/image.h"
#include "common/stream.h"

// MAP_READER_FAST_LOOP=0 builds the reader without its fast loop over fixed strings, so
// that the plain path alone can be held against the reference reader.
#ifndef MAP_READER_FAST_LOOP
#define MAP_READER_FAST_LOOP 1
#endif

namespace mapkit {

inline constexpr std::size_t kInputBlockSize = 512;
inline constexpr std::size_t kDictionarySize = std::size_t{1} << kMaxCodeWidth;
// A chain that ends visits at most every entry, plus the one byte that a code equal to the
// next number adds.
inline constexpr std::size_t kPendingStackSize = kDictionarySize + 1;
inline constexpr std::uint16_t kNoPrefix = 0xFFFF;

// The input, taken in blocks of kInputBlockSize bytes from a stream (a file or memory).
struct InputBuffer {
  Stream source;
  std::array<std::uint8_t, kInputBlockSize> bytes;  // filled by every refill
  std::size_t position = kInputBlockSize;           // at the end: the next fetch refills
  std::size_t blocks_fetched = 0;  // refills so far: bytes[0] is input offset 512 * (this - 1)
  std::uint64_t delivered = 0;     // bytes the source gave, all refills together
  bool read_failed = false;        // a read of the source failed; its bytes were taken as 0x00
  // The content of a chunk, the pixel chunk's header or the codes of the picture needed
  // bytes past those the source delivered (a file cut short).
  bool cut_short = false;
};

// The stream window (StreamWindow below) holds the 256 single bytes at its start, then the
// most recent stream bytes; room is kept after them for the longest expansion and a short
// over-copy.
inline constexpr std::uint16_t kWindowSingles = kSingleByteCodes;
inline constexpr std::uint16_t kWindowHistory = 32768;
inline constexpr std::uint16_t kWindowKeep = 8192;  // kept when the history is full
inline constexpr std::uint16_t kWindowOverCopy = 16;
inline constexpr std::size_t kWindowSize =
    kWindowSingles + kWindowHistory + kPendingStackSize + kWindowOverCopy;
inline constexpr std::uint16_t kNotInWindow = 0xFFFF;
// Set in a fixed string's length (Dictionary) when the string holds a run escape: only
// such strings can stand for more pixels than bytes.
inline constexpr std::uint16_t kHoldsEscape = 0x8000;
// Set in a fixed string's length when the window no longer holds it (its offset is then
// kNotInWindow), so that one test of the length sends it off the fast loop's way.
inline constexpr std::uint16_t kOutOfWindow = 0x4000;

// The LZW layer's state from code to code. The fast loop copies it into a local whole,
// works on that, and copies it back whole.
struct LiveState {
  // Code stream bits not used yet, the next one at bit 0; bits_left of them are valid.
  std::uint64_t bit_buffer = 0;
  unsigned bits_left = 0;
  unsigned code_width = kNarrowestCodeWidth;
  unsigned code_mask = kNarrowestCodeMask;
  unsigned next_number = kSingleByteCodes;
  unsigned previous_code = 0;
  unsigned previous_offset = kNotInWindow;  // where the last code's string begins
  unsigned write = kWindowSingles;          // where the next string goes in the window
};

// Everything of the decoder that changes while a stream is decoded; DecodeBytes copies it
// into a local whole, works on that, and copies it back whole.
struct DecoderState {
  LiveState lzw;
  // The bytes of the window from read to lzw.write are the current string's bytes not
  // handed out yet; those before read are history from which later codes copy their
  // strings.
  unsigned read = kWindowSingles;
  unsigned max_code_width = 0;
  std::uint8_t first_byte = 0;  // of the last code's string
  std::uint8_t run_count = 0;
  std::uint8_t run_byte = 0;
  std::uint8_t nibble_flag = 0;  // set: X1 packing
};

// Filled when a pixel stream starts and as entries are made; never read before that.
struct Dictionary {
  std::array<std::uint16_t, kDictionarySize> prefix;
  // The last byte of the entry's string; left unwritten by the fast loop for a fixed string
  // that stands in the window, which holds that byte (SuffixOf in the reader).
  std::array<std::uint8_t, kDictionarySize> suffix;
  // The length of the entry's string when it is fixed: the single bytes, and strings whose
  // prefix chain lies wholly within this block's earlier entries; with kHoldsEscape set when
  // the string holds a run escape. 0 for the entries not filled since the last reset and for
  // those whose chain passes through one of them (only a damaged stream makes those); their
  // strings are walked along the chain every time.
  std::array<std::uint16_t, kDictionarySize> length;
  // Where a copy of a fixed string stands in the stream window, or kNotInWindow (and its
  // length has kOutOfWindow).
  std::array<std::uint16_t, kDictionarySize> offset;
};

// Scratch for walking a prefix chain: its bytes last to first.
struct PendingStack {
  std::array<std::uint8_t, kPendingStackSize> bytes;
};

// The stream bytes that the LZW layer has produced, oldest first (DecoderState tells where
// the current string stands). Only bytes already written are read.
struct StreamWindow {
  std::array<std::uint8_t, kWindowSize> bytes;
};

}  // namespace mapkit

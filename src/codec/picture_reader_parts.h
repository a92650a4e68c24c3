// The parts of the picture reader that its plain path (picture_reader.cpp) and its fast
// loop (picture_reader_fast.cpp) are both made of: the word fetch and the bit buffer, the
// entry-making step in its two halves, the block's end, the widening of the codes and the
// window's slide. Only the reader's own files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/byte_scan.h"
#include "codec/map_format.h"
#include "codec/picture_reader.h"
#include "common/check.h"
#include "common/little_endian.h"

namespace mapkit {
namespace reader_parts {

// Bytes past the end of the input, and those of a failed read, are read as 0x00: only the
// bytes a short read leaves are cleared.
void RefillInput(InputBuffer& input);

inline std::uint16_t FetchWord(InputBuffer& input) {
  if (input.position >= kInputBlockSize) RefillInput(input);
  const std::uint16_t word = GetLittle16(input.bytes.data() + input.position);
  input.position += 2;
  return word;
}

// One entry as not made: no prefix, so a walk through it ends with its suffix, which stays;
// not fixed, and not in the window.
inline void ForgetEntry(Dictionary& dictionary, unsigned code) {
  dictionary.prefix[code] = kNoPrefix;
  dictionary.length[code] = 0;
  dictionary.offset[code] = kNotInWindow;
}

// The length of a fixed string, without kHoldsEscape and kOutOfWindow.
inline unsigned StringLength(unsigned length) {
  return length & ~unsigned{kHoldsEscape | kOutOfWindow};
}

// The length of the entry made from a fixed previous string (length as in the Dictionary),
// which was just written to the window, and first: one more, holding an escape when that
// string does or first is one.
inline unsigned GrownLength(unsigned length, std::uint8_t first) {
  return ((length & ~unsigned{kOutOfWindow}) + 1) | (first == kRunEscape ? kHoldsEscape : 0u);
}

// The last byte of entry x's string. The fast loop leaves suffix unwritten: a fixed string
// that stands in the window has its last byte there; KeepSuffix writes it down before the
// string can leave the window or the entry be forgotten.
inline std::uint8_t SuffixOf(const Dictionary& dictionary, const std::uint8_t* bytes, unsigned x) {
  const unsigned length = dictionary.length[x];
  const unsigned size = StringLength(length);
  if (size == 0 || (length & kOutOfWindow) != 0) return dictionary.suffix[x];
  return bytes[dictionary.offset[x] + size - 1];
}

inline void KeepSuffix(Dictionary& dictionary, const std::uint8_t* bytes, unsigned x) {
  dictionary.suffix[x] = SuffixOf(dictionary, bytes, x);
}

inline void StartBlock(LiveState& s) {
  s.code_width = kNarrowestCodeWidth;
  s.code_mask = kNarrowestCodeMask;
  s.next_number = kSingleByteCodes;
}

struct Bits {
  std::uint64_t buffer;
  unsigned left;
};

// Near the end of an input block: a word at a time, as the word fetch hands them out.
Bits TopUpAtBlockEnd(InputBuffer& input, Bits bits);

// Tops the bit buffer up to more than 48 bits: the next six bytes at once while the block
// holds eight more, so a top-up comes about once per five codes. All eight are loaded: the
// bits above bits_left then hold the stream's next bits (or zeros, shifted in), which the
// next top-up puts there again unchanged, and no code reads them. Called with fewer bits
// than a code. Inlined always: clang otherwise calls it from the fast loop, whose state
// then leaves the registers.
[[gnu::always_inline]] inline void TopUpBits(InputBuffer& input, LiveState& s) {
  MAP_CHECK(s.bits_left < s.code_width);
  if (input.position <= kInputBlockSize - 8) {
    const std::uint64_t more = LoadLittle64(input.bytes.data() + input.position);
    s.bit_buffer |= more << s.bits_left;
    s.bits_left += 48;
    input.position += 6;
    return;
  }
  const Bits bits = TopUpAtBlockEnd(input, Bits{s.bit_buffer, s.bits_left});
  s.bit_buffer = bits.buffer;
  s.bits_left = bits.left;
}

inline std::size_t PeekCode(const LiveState& s) {
  return s.bit_buffer & s.code_mask;
}

inline void DropCode(LiveState& s) {
  s.bit_buffer >>= s.code_width;
  s.bits_left -= s.code_width;
}

inline unsigned ReadCode(InputBuffer& input, LiveState& s) {
  if (s.bits_left < s.code_width) TopUpBits(input, s);
  const auto code = static_cast<unsigned>(PeekCode(s));
  DropCode(s);
  return code;
}

// The entry-making step, in two halves. The entry that a code makes is the previous code's
// string followed by first, the first byte of the code's own string; all of it but first is
// known once the previous code is read, and StartEntry writes that: the prefix and, when the
// previous string is fixed, length bytes standing at offset (the previous string, which
// first follows); otherwise length 0 and offset kNotInWindow. FinishEntry adds first.
inline void StartEntry(Dictionary& dictionary, unsigned entry, unsigned prefix, unsigned length,
                       unsigned offset) {
  dictionary.prefix[entry] = static_cast<std::uint16_t>(prefix);
  dictionary.length[entry] = static_cast<std::uint16_t>(length);
  dictionary.offset[entry] = static_cast<std::uint16_t>(offset);
}

inline void FinishEntry(Dictionary& dictionary, unsigned entry, std::uint8_t first) {
  dictionary.suffix[entry] = first;
}

// Both halves at once for the code just read, whose string was written at start; that code
// then becomes the previous one.
inline void MakeEntry(Dictionary& dictionary, LiveState& s, unsigned code, std::uint8_t first,
                      unsigned start, unsigned produced, unsigned length, unsigned offset) {
  StartEntry(dictionary, s.next_number, s.previous_code, length, offset);
  FinishEntry(dictionary, s.next_number, first);
  s.previous_code = code;
  s.previous_offset = start;
  s.write = start + produced;
}

// A new block starts from the single bytes, every other entry not made. Only one of the old
// entries is ever read again, though: codes at or above the next number never read theirs,
// the entries below it are made anew before they are read, and each is made from the
// previous code. So the last code's entry, which the first entry of the block takes as its
// prefix, is the one forgotten.
inline void EndBlock(Dictionary& dictionary, const std::uint8_t* bytes, LiveState& s) {
  if (s.previous_code >= kSingleByteCodes) {
    KeepSuffix(dictionary, bytes, s.previous_code);
    ForgetEntry(dictionary, s.previous_code);
  }
  StartBlock(s);
}

// Widens the codes when the next number needs another bit. Returns true past the widest
// code: the block is over (EndBlock).
inline bool WidenWhenFull(LiveState& s, unsigned max_code_width) {
  if (s.next_number <= s.code_mask) return false;
  ++s.code_width;
  s.code_mask = s.code_mask * 2 + 1;
  return s.code_width > max_code_width;
}

// Counts the entry just made, widening the codes when the next number needs another bit.
// Returns true past the widest code: the block is over (EndBlock).
inline bool CountEntry(LiveState& s, unsigned max_code_width) {
  ++s.next_number;
  return WidenWhenFull(s, max_code_width);
}

inline constexpr unsigned kSlideAt = kWindowSingles + kWindowHistory;

inline unsigned Renumbered(unsigned offset, unsigned cut) {
  if (offset == kNotInWindow) return offset;
  return offset < cut ? unsigned{kNotInWindow} : offset - (cut - kWindowSingles);
}

// Moves the window's bytes from cut on to just after the single bytes; the entries' offsets
// follow, and strings that lay before cut are no longer in the window (their suffixes are
// written down first). Only the entries the block has made, below next_number, are
// renumbered: every entry from next_number on is made anew (StartEntry) before it is read,
// and the one that EndBlock forgot stands nowhere in the window.
void SlideHistory(StreamWindow& window, Dictionary& dictionary, unsigned cut, unsigned next_number);

// Between codes (the current string handed out): when the history is full, keeps its
// newest kWindowKeep bytes. Returns true when it slid; the current string then starts
// again at write.
inline bool SlideWhenFull(PictureReader& reader, LiveState& s) {
  if (s.write <= kSlideAt) return false;
  const unsigned cut = s.write - kWindowKeep;
  SlideHistory(reader.window, reader.dictionary, cut, s.next_number);
  s.previous_offset = Renumbered(s.previous_offset, cut);
  s.write = kWindowSingles + kWindowKeep;
  return true;
}

// Escaped 0x90s come in stretches of 90 00 pairs (a picture's areas of colour 0x90): both
// run-length steps take eight pairs at a time while they last.
constexpr std::array<std::uint8_t, 16> kEightEscapedPairs = {
    kRunEscape, 0, kRunEscape, 0, kRunEscape, 0, kRunEscape, 0,
    kRunEscape, 0, kRunEscape, 0, kRunEscape, 0, kRunEscape, 0};

// Whether the 16 bytes from at on are eight 90 00 pairs.
inline bool EightEscapedPairs(const std::uint8_t* at) {
  return std::memcmp(at, kEightEscapedPairs.data(), kEightEscapedPairs.size()) == 0;
}

// ---- The fast loop's entry points (picture_reader_fast.cpp) ----

// Where the run-length pass over a stretch of the window stopped, and what it left.
// (cppcheck does not follow the members' use through the returned value.)
struct Stretch {
  // cppcheck-suppress unusedStructMember
  const std::uint8_t* at;
  // cppcheck-suppress unusedStructMember
  std::uint8_t* out;
  std::uint8_t run_byte;
};

// The run-length layer over the window bytes from at to end into out (up to out_end), as
// DecodeBytes takes them one by one. Stops at end, or before a byte or pair it cannot finish
// (a pair cut by end, a run longer than the output's room).
Stretch RunLengthPass(const std::uint8_t* at, const std::uint8_t* end, std::uint8_t* out,
                      std::uint8_t* out_end, std::uint8_t run_byte);

// The fast loop's contract: it appends to the window the strings of the codes it can take
// safely (fixed strings in the window, while the bytes not handed out stand for fewer than
// count pixels, within the block), and leaves the decoder state exactly as the plain path
// would have left it after the same codes, so that the plain path goes on from there. It
// takes no code when the state does not allow it.
void ExpandFixedCodes(PictureReader& reader, unsigned count);

}  // namespace reader_parts
}  // namespace mapkit

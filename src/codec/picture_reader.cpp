// The picture reader.
//
// Words of its own, beside LZW's (code, string, prefix, suffix, entry, next number) and the
// run-length layer's (escape, run, run byte):
// - hand out: pass a stream byte on to the run-length layer, which turns it into pixels;
// - window: the stream bytes produced so far, from which later strings are copied;
// - fixed string: a string known to stand whole in the window (offset and length);
// - entry in the making: the entry the next code completes, numbered the next number;
// - slide: the move of the window's newest bytes to its start when its history is full;
// - limit and stop: how far the fast loop may read, and where it looks at that and at a
//   wider code.
//
// Decoding LZW the plain way walks each code's prefix chain, last byte first, onto a stack
// and hands the bytes out from there: a step per byte, through two tables. This reader
// copies strings instead, from the stream window, and hands out the run-length layer from
// there in a pass of its own:
//
// - The window holds the 256 single bytes and then the stream bytes the LZW layer has
//   produced, oldest first. Every code's string is appended to it; the bytes from read to
//   write are not handed out yet, those before read are history that later codes copy from.
// - A fixed string is one whose bytes are known to stand together in the window: a single
//   byte, or the entry made after a code whose own string is fixed, which is that string
//   with the next string's first byte, already written right behind it. Its offset and
//   length per entry make the copy one 16-byte move when short, one memcpy when long. Only
//   a damaged stream makes strings that are not fixed (a chain through entries the block
//   has not made); those are walked along their chain as before.
// - An entry's offset and length are those of the previous code's string, plus one byte, so
//   they are written as soon as that code is read (StartEntry); the next code adds its first
//   byte (FinishEntry), which the fast loop leaves out: a fixed string in the window has its
//   last byte there (SuffixOf), written down only before it leaves the window or its entry
//   is forgotten. A code may name the entry in the making: its string is the previous one
//   and that one's first byte, which is copied last.
// - When the window's history is full it slides: the newest kWindowKeep bytes move to its
//   start and the offsets are renumbered; strings that lay before them are walked again the
//   next time (and then written anew), so nothing is lost but time. It is what keeps the
//   window at 35 KB, under the 64,000 bytes of a whole picture's stream and more, for the
//   peak memory of a run.
// - Escape marks: a fixed string that holds a run escape has kHoldsEscape in its
//   length, carried from entry to entry as strings grow. Only such strings can stand for
//   more pixels than bytes, and it keeps the fast loop exact: it reads a code only while the
//   bytes not handed out stand for fewer pixels than are left (LoweredLimit), so it never
//   reads a code past the picture's last, and the state carried into the next file is the
//   plain path's.
// - The fast loop (ExpandFixedCodes) appends string after string to the window while each
//   names a fixed string in it; the run-length pass (RunLengthPass) then hands the window's
//   bytes out 16 at a time up to the next escape, runs and stretches of 90 00 pairs at once.
//   Besides the code's own kind, the loop tests one thing a code: whether the bit buffer
//   holds the next code. Widening and the limit are looked at only when it does not
//   (Lookout): far from both, that stop just tops the buffer up; near either, the loop keeps
//   back all but one code's bits, so that it stops after every code. The block's last code
//   goes through the plain path, which ends the block. Everything else (an escape pair or
//   run the output cannot finish, a damaged stream, the first code of a block after an entry
//   it forgot, X1 pixels) goes through the plain path, made of the same pieces: TopUpBits,
//   StartEntry and FinishEntry, CountEntry and WidenWhenFull, EndBlock, SlideWhenFull.
//   MAP_READER_FAST_LOOP=0 leaves the fast loop and the pass out.
// - A block ends when its widest code is used up; the next block reads one entry of the
//   old one, the last code's, which its first entry takes as prefix. That entry alone is
//   forgotten (EndBlock); every other is made anew before it is read. Clearing all of
//   them instead cost 16 % of a random picture's decode.
//
// What each part is worth, measured by bench/instructions.sh, is told in bench/gains.md.

#include "picture_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/byte_scan.h"
#include "codec/map_format.h"
#include "common/check.h"
#include "common/little_endian.h"


namespace mapkit {

namespace {

// ---- Input ----

// Bytes past the end of the input, and those of a failed read, are read as 0x00: only the
// bytes a short read leaves are cleared.
void RefillInput(InputBuffer& input) {
  input.position = 0;
  ++input.blocks_fetched;
  const long got = StreamRead(input.source, input.bytes.data(), kInputBlockSize);
  if (got < 0) input.read_failed = true;
  const std::size_t filled = got < 0 ? 0 : static_cast<std::size_t>(got);
  input.delivered += filled;
  std::fill(input.bytes.begin() + static_cast<std::ptrdiff_t>(filled), input.bytes.end(),
            std::uint8_t{0});
}

std::uint16_t FetchWord(InputBuffer& input) {
  if (input.position >= kInputBlockSize) RefillInput(input);
  const std::uint16_t word = GetLittle16(input.bytes.data() + input.position);
  input.position += 2;
  return word;
}

// How many input bytes the word fetch has handed out so far.
std::uint64_t BytesFetched(const InputBuffer& input) {
  if (input.blocks_fetched == 0) return 0;
  return std::uint64_t{input.blocks_fetched - 1} * kInputBlockSize + input.position;
}

// Marks a read whose first `needed` bytes reach past those the source delivered.
void NoteNeededBytes(InputBuffer& input, std::uint64_t needed) {
  if (needed > input.delivered) input.cut_short = true;
}

template <typename Record>
void ReadChunkContent(InputBuffer& input, Record& record, std::uint16_t tag) {
  record.tag = tag;
  record.length = FetchWord(input);
  // Words beyond the record are read past; the next chunk starts after them.
  const std::uint16_t words = record.length / 2;
  for (std::uint16_t i = 0; i < words; ++i) {
    const std::uint16_t word = FetchWord(input);
    SetContentByte(record, static_cast<std::uint16_t>(2 * i), static_cast<std::uint8_t>(word));
    SetContentByte(record, static_cast<std::uint16_t>(2 * i + 1),
                   static_cast<std::uint8_t>(word >> 8));
  }
}

// Returns true when a pixel chunk header was read.
bool ReadChunks(PictureReader& reader, PictureState& picture) {
  InputBuffer& input = reader.input;
  for (;;) {
    const std::uint16_t tag = FetchWord(input);
    if ((tag & 0xFF) == kPixelTagByte) {
      reader.decoder.nibble_flag = static_cast<std::uint8_t>((tag >> 8) & 1);
      (void)FetchWord(input);  // the chunk's length, which the code stream does not need
      reader.header_width = FetchWord(input);
      reader.header_height = FetchWord(input);
      NoteNeededBytes(input, BytesFetched(input));
      picture.width = reader.header_width;
      picture.height = reader.header_height;
      return true;
    }
    if (tag == kTagM0) {
      ReadChunkContent(input, picture.m0, tag);
    } else if (tag == kTagE0) {
      ReadChunkContent(input, picture.e0, tag);
    } else {
      return false;
    }
    NoteNeededBytes(input, BytesFetched(input));
  }
}

// ---- The pieces both paths are made of ----

// The single bytes never change once set: entries are only ever filled from 256 on.
void SetUpSingleBytes(Dictionary& dictionary) {
  for (std::uint16_t i = 0; i < kSingleByteCodes; ++i) {
    dictionary.prefix[i] = kNoPrefix;
    dictionary.suffix[i] = static_cast<std::uint8_t>(i);
    dictionary.length[i] = i == kRunEscape ? 1 | kHoldsEscape : 1;
    dictionary.offset[i] = i;  // the single bytes at the window's start
  }
}

// Every entry above the single bytes, as a new stream finds them: not made.
void ClearEntries(Dictionary& dictionary) {
  const auto begin = std::ptrdiff_t{kSingleByteCodes};
  std::fill(dictionary.prefix.begin() + begin, dictionary.prefix.end(), kNoPrefix);
  std::fill(dictionary.length.begin() + begin, dictionary.length.end(), std::uint16_t{0});
  std::fill(dictionary.offset.begin() + begin, dictionary.offset.end(), kNotInWindow);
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

void StartPixelStream(PictureReader& reader, const PictureState& picture) {
  if (picture.width == 0 && picture.height == 0) return;
  DecoderState& s = reader.decoder;
  s.run_count = 0;
  s.run_byte = 0;
  std::uint8_t* const bytes = reader.window.bytes.data();
  for (std::uint16_t i = 0; i < kWindowSingles; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  s.read = kWindowSingles;
  s.lzw.write = kWindowSingles;
  s.lzw.previous_offset = kNotInWindow;  // the last code's string was not written here
  const std::uint16_t word = FetchWord(reader.input);
  s.max_code_width = std::min<unsigned>(word & 0xFF, kMaxCodeWidth);
  s.lzw.bit_buffer = word >> 8;  // the high byte is the stream's first 8 bits
  s.lzw.bits_left = 8;
  // Every entry is cleared once per stream: entries not made yet have no copy in the window.
  // The last code's entry can still be read, through entry 256, as the block end forgets it.
  if (s.lzw.previous_code >= kSingleByteCodes) {
    KeepSuffix(reader.dictionary, bytes, s.lzw.previous_code);
  }
  SetUpSingleBytes(reader.dictionary);
  ClearEntries(reader.dictionary);
  StartBlock(s.lzw);
}

struct Bits {
  std::uint64_t buffer;
  unsigned left;
};

// Near the end of an input block: a word at a time, as the word fetch hands them out.
[[gnu::noinline]] Bits TopUpAtBlockEnd(InputBuffer& input, Bits bits) {
  while (bits.left <= 48) {
    bits.buffer |= std::uint64_t{FetchWord(input)} << bits.left;
    bits.left += 16;
  }
  return bits;
}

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
[[gnu::noinline]] void SlideHistory(StreamWindow& window, Dictionary& dictionary, unsigned cut,
                                    unsigned next_number) {
  MAP_CHECK(cut > kWindowSingles && next_number <= kDictionarySize);
  for (unsigned i = kSingleByteCodes; i < next_number; ++i) {
    const unsigned offset = dictionary.offset[i];
    if (offset < cut) {
      // A string in the window is fixed (KeepSuffix without its tests).
      const unsigned length = dictionary.length[i];
      MAP_CHECK(StringLength(length) != 0 && (length & kOutOfWindow) == 0);
      dictionary.suffix[i] = window.bytes[offset + StringLength(length) - 1];
      dictionary.length[i] = static_cast<std::uint16_t>(length | kOutOfWindow);
    }
    dictionary.offset[i] = static_cast<std::uint16_t>(Renumbered(offset, cut));
  }
  std::memmove(window.bytes.data() + kWindowSingles, window.bytes.data() + cut, kWindowKeep);
}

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

// ---- The plain path ----

// Walks the prefix chain from x onto the pending stack (above reserved bytes already on
// it), then writes the walked bytes to out first to last. A damaged stream can give a chain
// that loops; the walk stops at the stack's bound. Returns the number written.
[[gnu::noinline]] unsigned WalkChain(const Dictionary& dictionary, const std::uint8_t* bytes,
                                     PendingStack& pending, unsigned x, std::size_t reserved,
                                     std::uint8_t* out) {
  std::size_t size = reserved;
  while (dictionary.prefix[x] != kNoPrefix && size < kPendingStackSize - 1) {
    pending.bytes[size++] = SuffixOf(dictionary, bytes, x);
    x = dictionary.prefix[x];
  }
  pending.bytes[size++] = SuffixOf(dictionary, bytes, x);
  unsigned count = 0;
  while (size > reserved) out[count++] = pending.bytes[--size];
  return count;
}

// Reads one code and appends its string to the window (whose current string is used up).
// A fixed string is copied from where it stands in the window; any other is walked.
inline void ExpandNextCode(PictureReader& reader, DecoderState& state) {
  Dictionary& dictionary = reader.dictionary;
  std::uint8_t* const bytes = reader.window.bytes.data();
  LiveState& s = state.lzw;
  if (SlideWhenFull(reader, s)) state.read = s.write;

  const unsigned code = ReadCode(reader.input, s);
  // A code at or above the next number (above it only in a damaged stream) stands for the
  // string of the previous code followed by that string's first byte.
  const bool beyond = code >= s.next_number;
  const unsigned current = beyond ? s.next_number : code;
  const unsigned source = beyond ? s.previous_code : code;

  const unsigned start = s.write;
  MAP_CHECK(start + kPendingStackSize + kWindowOverCopy <= kWindowSize);
  std::uint8_t* out = bytes + start;
  unsigned produced;
  std::uint8_t first;
  if (source < kSingleByteCodes) {
    first = static_cast<std::uint8_t>(source);
    out[0] = first;
    produced = 1;
  } else {
    const unsigned length = StringLength(dictionary.length[source]);
    const unsigned from = dictionary.offset[source];
    if (length != 0 && from != kNotInWindow) {
      const std::uint8_t* in = bytes + from;
      first = *in;
      // The copy lies wholly before out; a short one goes as one fixed-size move.
      if (length <= kWindowOverCopy && start - from >= kWindowOverCopy) {
        std::memcpy(out, in, kWindowOverCopy);
      } else {
        std::memcpy(out, in, length);
      }
      produced = length;
    } else {
      produced = WalkChain(dictionary, bytes, reader.pending, source, beyond ? 1 : 0, out);
      first = out[0];
      if (length != 0) {
        dictionary.offset[source] = static_cast<std::uint16_t>(start);
        dictionary.length[source] &= ~kOutOfWindow;
      }
    }
  }
  if (beyond) out[produced++] = state.first_byte;
  state.first_byte = first;
  const unsigned previous_length = dictionary.length[s.previous_code];
  if (previous_length != 0) {
    // At a stream's start the previous string (of the file before) is not in the window.
    const unsigned out_of_window = s.previous_offset == kNotInWindow ? kOutOfWindow : 0u;
    MakeEntry(dictionary, s, current, first, start, produced,
              GrownLength(previous_length, first) | out_of_window, s.previous_offset);
  } else {
    MakeEntry(dictionary, s, current, first, start, produced, 0, kNotInWindow);
  }
  // Below 9 bits the block ends after every code.
  if (CountEntry(s, state.max_code_width) || state.max_code_width < kNarrowestCodeWidth) {
    EndBlock(dictionary, bytes, s);
  }
}

inline std::uint8_t NextStreamByte(PictureReader& reader, DecoderState& s) {
  if (s.read == s.lzw.write) ExpandNextCode(reader, s);
  return reader.window.bytes[s.read++];
}

template <bool kPacked>
inline std::uint8_t* Put(std::uint8_t* out, std::uint8_t b) {
  if constexpr (kPacked) {
    out[0] = b & 0x0F;
    out[1] = static_cast<std::uint8_t>(b >> 4);
    return out + 2;
  } else {
    *out = b;
    return out + 1;
  }
}

template <bool kPacked>
inline std::uint8_t* PutRun(std::uint8_t* out, std::uint8_t b, unsigned count) {
  if constexpr (kPacked) {
    for (unsigned i = 0; i < count; ++i) out = Put<true>(out, b);
    return out;
  } else {
    std::memset(out, b, count);
    return out + count;
  }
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

// ---- The fast loop ----

#if MAP_READER_FAST_LOOP

// GCC's global common-subexpression pass keeps values across the fast loop's rare branches
// in registers that the main path then lacks, and spills the window, the limit and the
// string's start on every code; without it the loop keeps them in registers.
#if defined(__GNUC__) && !defined(__clang__)
#define MAP_FAST_LOOP_CODEGEN gnu::optimize("no-gcse")
#else
#define MAP_FAST_LOOP_CODEGEN
#endif

// Sixteen bytes moved as one: all are read before any is written, so the copy of a string
// that lies before to is right whatever else the sixteen bytes hold.
inline void CopySixteen(const std::uint8_t* from, std::uint8_t* to) {
  std::uint8_t sixteen[16];
  std::memcpy(sixteen, from, sizeof sixteen);
  std::memcpy(to, sixteen, sizeof sixteen);
}

// Where the first run escape stands among the first n (at most 16) of the 16 bytes from at;
// n when there is none.
inline unsigned FirstEscape(const std::uint8_t* at, unsigned n) {
#if MAP_CODEC_SSE2
  const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const auto escapes = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(sixteen, _mm_set1_epi8(static_cast<char>(kRunEscape)))));
  return static_cast<unsigned>(std::countr_zero(escapes | 1u << n));
#else
  unsigned first;
  if (const std::uint64_t escapes = MatchingBytes(LoadLittle64(at), kRunEscape); escapes != 0) {
    first = FirstMarkedByte(escapes);
  } else {
    const std::uint64_t more = MatchingBytes(LoadLittle64(at + 8), kRunEscape);
    first = more != 0 ? 8 + FirstMarkedByte(more) : 16;
  }
  return std::min(first, n);
#endif
}

// Whether any of the 16 bytes from at is a run escape.
inline bool EscapeAmongSixteen(const std::uint8_t* at) {
#if MAP_CODEC_SSE2
  const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(sixteen, _mm_set1_epi8(static_cast<char>(kRunEscape)))) !=
         0;
#else
  return FirstEscape(at, 16) != 16;
#endif
}

// Whether any of the first n (at most 16) of the bytes from at is an escape that the byte
// after it makes a run: 90 followed by anything but 00. Reads 17 bytes.
inline bool RunStarts(const std::uint8_t* at, unsigned n) {
#if MAP_CODEC_SSE2
  const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
  const __m128i escapes = _mm_cmpeq_epi8(here, _mm_set1_epi8(static_cast<char>(kRunEscape)));
  const __m128i zeros = _mm_cmpeq_epi8(next, _mm_setzero_si128());
  const auto runs = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(zeros, escapes)));
  return (runs & ((1u << n) - 1)) != 0;
#else
  // Eight bytes at a time: the escapes of one word, and the zeros of the word one byte on;
  // first whether they are 90 00 pairs alone, the common case.
  constexpr std::uint64_t kPairs = 0x0090009000900090;  // 90 00 90 00 ...
  constexpr std::uint64_t kPairsOneOn = kPairs << 8;    // 00 90 00 90 ...
  for (unsigned i = 0; i < n; i += 8) {
    const std::uint64_t here = LoadLittle64(at + i);
    const std::uint64_t next = LoadLittle64(at + i + 1);
    if ((here == kPairs && next == kPairsOneOn) || (here == kPairsOneOn && next == kPairs)) {
      continue;
    }
    std::uint64_t runs = MatchingBytes(here, kRunEscape) & ~ZeroBytes(next);
    if (n - i < 8) runs &= ~std::uint64_t{0} >> (64 - 8 * (n - i));
    if (runs != 0) return true;
  }
  return false;
#endif
}

// Where the run-length pass over a stretch of the window stopped, and what it left.
// (cppcheck does not follow the members' use through the returned value.)
struct Stretch {
  // cppcheck-suppress unusedStructMember
  const std::uint8_t* at;
  // cppcheck-suppress unusedStructMember
  std::uint8_t* out;
  std::uint8_t run_byte;
};

// total bytes b at out, when the output has room for them: a short run as two 16-byte
// stores when it has room for those. Returns false, and writes nothing, when it has not.
inline bool PutRunAtOnce(std::uint8_t* out, std::uint8_t b, unsigned total, std::size_t room) {
  if (total <= 32 && room >= 32) {
    std::uint8_t sixteen[16];
    std::memset(sixteen, b, sizeof sixteen);
    std::memcpy(out, sixteen, sizeof sixteen);
    std::memcpy(out + 16, sixteen, sizeof sixteen);
    return true;
  }
  if (total > room) return false;
  std::memset(out, b, total);
  return true;
}

// One step of the run-length layer at an escape, as DecodeOneByte takes it, when the pair
// lies within the stretch up to end and its pixels fit before out_end. Returns false, and
// changes nothing, when it does not.
inline bool EscapeStep(const std::uint8_t*& at, std::uint8_t*& out, std::uint8_t& run_byte,
                       const std::uint8_t* end, const std::uint8_t* out_end) {
  MAP_CHECK(*at == kRunEscape);
  const std::size_t room = static_cast<std::size_t>(out_end - out);
  if (end - at < 2) return false;
  const std::uint8_t n = at[1];
  if (n == 0) {
    if (room == 0) return false;
    run_byte = kRunEscape;
    if (end - at >= 16 && room >= 8 && EightEscapedPairs(at)) {
      // A stretch of them.
      do {
        std::memset(out, kRunEscape, 8);
        out += 8;
        at += 16;
      } while (end - at >= 16 && out_end - out >= 8 && EightEscapedPairs(at));
      return true;
    }
    *out++ = kRunEscape;
  } else {
    const unsigned total = n != 1 ? n - 1u : 256u;  // n - 1 repeats; 256 for 1
    if (!PutRunAtOnce(out, run_byte, total, room)) return false;
    out += total;
  }
  at += 2;
  return true;
}

// One step of the run-length layer at at, a byte or an escape pair, as EscapeStep.
inline bool RunLengthStep(const std::uint8_t*& at, std::uint8_t*& out, std::uint8_t& run_byte,
                          const std::uint8_t* end, const std::uint8_t* out_end) {
  const std::uint8_t c = *at;
  if (c == kRunEscape) return EscapeStep(at, out, run_byte, end, out_end);
  if (out == out_end) return false;
  run_byte = c;
  *out++ = c;
  ++at;
  return true;
}

// Window bytes a step with room takes at most (sixteen, or a pair after fifteen plain bytes),
// the 16-byte look included, and the output's room for them (fifteen plain bytes and a short
// run as two 16-byte stores).
inline constexpr std::ptrdiff_t kStepWithRoomReads = 17;
inline constexpr std::ptrdiff_t kStepWithRoomWrites = 15 + 32;

// Whether RunLengthStepsWithRoom may take a step at at and out.
inline bool RoomForStep(const std::uint8_t* at, const std::uint8_t* end, const std::uint8_t* out,
                        const std::uint8_t* out_end) {
  return end - at >= kStepWithRoomReads && out_end - out >= kStepWithRoomWrites;
}

// The run-length pass's steps while the window and the output have room for a whole step, so
// that neither end is tested within one: sixteen plain bytes, or the plain bytes before an
// escape and its pair. The repeated byte of a run is the last pixel put (the run byte always
// is), so out must follow at least one put pixel. Stops when the room ends or before a step
// that EscapeStep cannot take (a long run the output has no room for).
inline void RunLengthStepsWithRoom(const std::uint8_t*& at, const std::uint8_t* end,
                                   std::uint8_t*& out, std::uint8_t* out_end) {
  const std::uint8_t* const at_stop = end - (kStepWithRoomReads - 1);
  const std::uint8_t* const out_stop = out_end - (kStepWithRoomWrites - 1);
  while (at < at_stop && out < out_stop) {
    CopySixteen(at, out);
    if (!EscapeAmongSixteen(at)) {
      // Sixteen plain bytes: a step of 16, whose next look need not wait for this one's.
      at += 16;
      out += 16;
      continue;
    }
    const unsigned plain = FirstEscape(at, 16);
    at += plain;
    out += plain;
    // Runs of up to 32 repeats, the common kind, at once.
    const unsigned total = at[1] - 1u;
    if (total - 1 < 32) {
      std::memset(out, out[-1], 32);
      out += total;
      at += 2;
      continue;
    }
    std::uint8_t run_byte = out[-1];
    if (!EscapeStep(at, out, run_byte, end, out_end)) return;
  }
}

// The run-length layer over the window bytes from at to end into out (up to out_end), as
// DecodeBytes takes them one by one: the plain bytes before the next escape 16 at a time
// while the output has room for 16, the rest step by step. Stops at end, or before a byte
// or pair it cannot finish (a pair cut by end, a run longer than the output's room).
[[gnu::noinline]] Stretch RunLengthPass(const std::uint8_t* at, const std::uint8_t* end,
                                        std::uint8_t* out, std::uint8_t* out_end,
                                        std::uint8_t run_byte) {
  std::uint8_t* const out_begin = out;
  while (at != end) {
    if (out != out_begin && RoomForStep(at, end, out, out_end)) {
      RunLengthStepsWithRoom(at, end, out, out_end);
      run_byte = out[-1];
      if (at == end) break;
    }
    if (out_end - out >= 16) {
      // The window and the output have room for 16 bytes here; the output's bytes past the
      // plain ones are written again later.
      const auto n = static_cast<unsigned>(std::min<std::ptrdiff_t>(end - at, 16));
      const unsigned plain = FirstEscape(at, n);
      CopySixteen(at, out);
      at += plain;
      out += plain;
      if (plain == n) {
        // At end, or sixteen plain bytes, and as many more sixteens as follow.
        while (end - at >= 16 && out_end - out >= 16 && !EscapeAmongSixteen(at)) {
          CopySixteen(at, out);
          at += 16;
          out += 16;
        }
        run_byte = at[-1];
        continue;
      }
      if (plain != 0) run_byte = at[-1];
      if (!EscapeStep(at, out, run_byte, end, out_end)) break;
      continue;
    }
    if (!RunLengthStep(at, out, run_byte, end, out_end)) break;
  }
  return Stretch{at, out, run_byte};
}

// The most that the escapes of a string of size bytes (at least one) at at may add to the
// pixels of its bytes: 255 for an escape at its end (the next string's first byte counts),
// 255 for each byte if any escape within it starts a run. Reads 16 bytes past the string.
[[gnu::noinline]] unsigned PixelsEscapesMayAdd(const std::uint8_t* at, unsigned size) {
  constexpr unsigned kMost = 255;
  const unsigned at_end = at[size - 1] == kRunEscape ? kMost : 0;
  // A stretch of 90 00 pairs, the common case, repeats itself two bytes on.
  const bool pairs = (at[0] == kRunEscape && at[1] == 0) || (at[0] == 0 && at[1] == kRunEscape);
  if (size > 2 && pairs && std::memcmp(at, at + 2, size - 2) == 0) return at_end;
  for (unsigned i = 0; i + 1 < size; i += 16) {
    const unsigned n = std::min(size - 1 - i, 16u);  // escapes whose next byte is in the string
    if (RunStarts(at + i, n)) return kMost * size;
  }
  return at_end;
}

// The fast loop reads a code only when the picture needs it for certain: while the bytes not
// handed out yet stand for fewer pixels than are left to decode. A byte stands for one pixel
// at most, but an escape and the byte after it for up to 256 (90 01), 254 more than their
// two bytes; 90 00 is one. So the loop may append strings while write is below a limit that
// starts at read + count and comes down by what the escapes of each string with escapes may
// add: MostEscapesMayAdd while that leaves room, else by what PixelsEscapesMayAdd finds (or
// to 0).

// 254 for each pair whose escape a string of size bytes holds. Pairs do not overlap, so it
// holds the escapes of at most one pair for every two of its bytes, rounded up (the last may
// begin a pair whose count comes with the next string).
inline unsigned MostEscapesMayAdd(unsigned size) { return 254 * ((size + 1) / 2); }

inline unsigned LoweredLimit(unsigned limit, const std::uint8_t* string, unsigned size,
                             unsigned write) {
  const unsigned most = MostEscapesMayAdd(size);
  if (limit > write + most) return limit - most;
  if (size <= kWindowOverCopy) return 0;
  const unsigned more = PixelsEscapesMayAdd(string, size);
  return limit > write + more ? limit - more : 0;
}

// Whether the fast loop can take the next code: ExpandNextCode sees to the entry after a
// string that is not fixed or not the last one written, and to blocks below 9 bits, which
// end after every code. All bytes of the window are handed out but at most an escape whose
// pair the next string completes.
inline bool FastLoopMayStart(const std::uint8_t* bytes, const Dictionary& dictionary,
                             const DecoderState& s) {
  const unsigned previous_length = StringLength(dictionary.length[s.lzw.previous_code]);
  const bool handed_out =
      s.read == s.lzw.write || (s.read + 1 == s.lzw.write && bytes[s.read] == kRunEscape);
  return handed_out && s.max_code_width >= kNarrowestCodeWidth && previous_length != 0 &&
         s.lzw.previous_offset + previous_length == s.lzw.write;
}

// What the fast loop relies on before each code: the entry in the making is started and
// fixed, its string (the previous code's and one byte more) the last one written, so that it
// ends just past write; the window has room for the longest string; the code width is a
// real one.
inline void CheckFastLoopInvariants(const Dictionary& dictionary, const LiveState& s,
                                    unsigned max_code_width) {
  MAP_CHECK(StringLength(dictionary.length[s.next_number]) > 1 &&
            dictionary.offset[s.next_number] + StringLength(dictionary.length[s.next_number]) ==
                s.write + 1);
  MAP_CHECK(s.write + kPendingStackSize + kWindowOverCopy <= kWindowSize);
  MAP_CHECK(s.code_width >= kNarrowestCodeWidth && s.code_width <= max_code_width);
  static_cast<void>(dictionary);
  static_cast<void>(s);
  static_cast<void>(max_code_width);
}

// The most codes a full bit buffer holds, and the most bytes they append on the fast loop's
// main path (strings of up to 16 bytes): between two stops the loop reads at most that many.
inline constexpr unsigned kCodesPerStop = 64 / kNarrowestCodeWidth;
inline constexpr unsigned kBytesPerStop = kCodesPerStop * kWindowOverCopy;

// What the fast loop's stops look out for: a wider code (or the block's last code) and the
// limit. Far from both, a stop only tops the bit buffer up; near either, the loop holds back
// all but the bits of one code, so that it stops after every code and looks at both.
struct Lookout {
  // The limit less kBytesPerStop: from this write on, the limit may come before the next
  // stop. The loop appends strings while write is below the limit.
  int guard;
  unsigned watch_from;  // from this next number on, so may a wider code
  unsigned held_back;   // bits of the buffer not counted in bits_left
};

inline void SetLimit(Lookout& look, unsigned limit) {
  look.guard = static_cast<int>(limit) - static_cast<int>(kBytesPerStop);
}

inline unsigned Limit(const Lookout& look) {
  return static_cast<unsigned>(look.guard + static_cast<int>(kBytesPerStop));
}

inline bool LimitNear(const Lookout& look, unsigned write) {
  return static_cast<int>(write) >= look.guard;
}

inline void SetWatchFrom(Lookout& look, const LiveState& s) {
  look.watch_from = s.code_mask + 1 - kCodesPerStop;
}

inline bool Near(const Lookout& look, unsigned next_number, unsigned write) {
  return next_number >= look.watch_from || LimitNear(look, write);
}

// Leaves in bits_left only the bits of one code (of none when that is 0), so that the loop
// stops after it; the rest is held back until that stop.
inline void HoldBackAllBut(LiveState& s, Lookout& look, unsigned code_width) {
  const unsigned keep = code_width != 0 ? 2 * code_width - 1 : 0;
  if (s.bits_left <= keep) return;
  look.held_back += s.bits_left - keep;
  s.bits_left = keep;
}

// LoweredLimit for the string just appended, which ends at write. Returns true when the
// limit may now come before the next stop.
inline bool LowerLimit(Lookout& look, const std::uint8_t* string, unsigned size,
                       unsigned write) {
  const unsigned most = MostEscapesMayAdd(size);
  if (look.guard > static_cast<int>(write + most)) {
    look.guard -= static_cast<int>(most);
    return false;
  }
  SetLimit(look, LoweredLimit(Limit(look), string, size, write));
  return LimitNear(look, write);
}

// After a string the main path does not take (more than 16 bytes, or one with escapes,
// which lower the limit), written at start: the limit may now come before the next stop.
inline void WatchLimit(LiveState& s, Lookout& look, const std::uint8_t* bytes, unsigned start,
                       unsigned size, unsigned length) {
  if ((length & kHoldsEscape) != 0) {
    if (LowerLimit(look, bytes + start, size, start + size)) {
      HoldBackAllBut(s, look, s.code_width);
    }
  } else if (LimitNear(look, start + size)) {
    HoldBackAllBut(s, look, s.code_width);
  }
}

// Between stops the loop reads on with nothing held back only far from the limit and from
// a wider code.
inline void CheckLookout(const LiveState& s, const Lookout& look) {
  MAP_CHECK(s.bits_left + look.held_back <= 64);
  MAP_CHECK(look.held_back == 0 || Near(look, s.next_number, s.write));
  MAP_CHECK(Near(look, s.next_number, s.write) ||
            (s.next_number < s.code_mask && s.write < Limit(look)));
  static_cast<void>(s);
  static_cast<void>(look);
}

// The fast loop's state back from the entry in the making, which the next code makes anew:
// until then it is not made (entry 256 may still lead to it, when it is the one that
// EndBlock forgot). Out of line, so that the loop need not keep what it stored there.
[[gnu::noinline]] void LeaveFastLoop(Dictionary& dictionary, const std::uint8_t* bytes,
                                     LiveState s, DecoderState& state) {
  s.previous_code = dictionary.prefix[s.next_number];
  s.previous_offset = dictionary.offset[s.next_number];
  ForgetEntry(dictionary, s.next_number);
  state.lzw = s;
  state.first_byte = bytes[s.previous_offset];
}

// Codes whose strings are fixed and stand in the window, each appended to the window as
// ExpandNextCode does, while the bytes not handed out stand for fewer than count pixels
// (LoweredLimit) and the window has room. Only the LZW layer: the bytes are handed out
// afterwards by RunLengthPass, from read on. Stops before the first code it leaves to
// ExpandNextCode (one above the entry in the making, an entry whose string is not fixed or
// not in the window, and the block's last code, after which the block ends).
//
// The state is copied into a local whose address is never taken, so that the byte stores
// cannot alias it and it stays in registers.
[[gnu::noinline, MAP_FAST_LOOP_CODEGEN]] void ExpandFixedCodes(PictureReader& reader,
                                                               unsigned count) {
  Dictionary& dictionary = reader.dictionary;
  DecoderState& state = reader.decoder;
  std::uint8_t* const bytes = reader.window.bytes.data();
  if (!FastLoopMayStart(bytes, dictionary, state)) return;
  InputBuffer& input = reader.input;
  const unsigned max_code_width = state.max_code_width;
  LiveState s = state.lzw;
  const unsigned waiting = s.write - state.read;  // an escape, or nothing
  if (SlideWhenFull(reader, s)) state.read = s.write - waiting;
  Lookout look{};
  SetLimit(look, std::min(s.write + count, kSlideAt + 1));
  if (waiting != 0) SetLimit(look, LoweredLimit(Limit(look), bytes + state.read, 1, s.write));
  SetWatchFrom(look, s);
  // The entry in the making holds the previous code and where its string begins: the loop
  // keeps neither in a register, and takes them back from there when it stops.
  StartEntry(dictionary, s.next_number, s.previous_code,
             GrownLength(dictionary.length[s.previous_code], 0), s.previous_offset);
  // Besides the code itself, the loop tests one thing a code: whether the bit buffer holds
  // the next one. When it does not (a stop), it looks out (Lookout); near a wider code or
  // the limit, it starts with a stop.
  if (Near(look, s.next_number, s.write)) HoldBackAllBut(s, look, 0);
  for (;;) {
    CheckLookout(s, look);
    if (s.bits_left < s.code_width) [[unlikely]] {
      if (Near(look, s.next_number, s.write)) {
        s.bits_left += look.held_back;
        look.held_back = 0;
        // Within a block: the block's last code goes through ExpandNextCode, which ends it.
        const bool block_over = WidenWhenFull(s, max_code_width);
        MAP_CHECK(!block_over);
        static_cast<void>(block_over);
        SetWatchFrom(look, s);
        if (s.write >= Limit(look)) break;
        if (s.next_number == s.code_mask && s.code_width == max_code_width) break;
        if (s.bits_left < s.code_width) TopUpBits(input, s);
        if (Near(look, s.next_number, s.write)) HoldBackAllBut(s, look, s.code_width);
      } else {
        TopUpBits(input, s);
      }
    }
    CheckFastLoopInvariants(dictionary, s, max_code_width);
    // The code indexes the entries as a 64-bit value and is compared as a 32-bit one: GCC
    // then widens neither it for the loads nor the next number for the test.
    const std::size_t code = PeekCode(s);
    const unsigned start = s.write;
    unsigned from;
    unsigned length;  // as in the Dictionary, kHoldsEscape and all
    unsigned size;    // in bytes
    if (static_cast<unsigned>(code) < s.next_number) [[likely]] {
      length = dictionary.length[code];
      from = dictionary.offset[code];
      size = length;
      if (length - 1 < kWindowOverCopy) [[likely]] {
        MAP_CHECK(from + size <= start);
        CopySixteen(bytes + from, bytes + start);
      } else {
        // A long string, one that holds escapes, or one the fast loop leaves to
        // ExpandNextCode: not fixed, or not in the window.
        if (length == 0 || (length & kOutOfWindow) != 0) break;
        MAP_CHECK(from != kNotInWindow);
        size = StringLength(length);
        MAP_CHECK(from + size <= start && size <= kPendingStackSize);
        if (size <= kWindowOverCopy) {
          CopySixteen(bytes + from, bytes + start);
        } else {
          std::memcpy(bytes + start, bytes + from, size);
        }
        // The entry in the making ends with this string's first byte.
        if (bytes[from] == kRunEscape) dictionary.length[s.next_number] |= kHoldsEscape;
        WatchLimit(s, look, bytes, start, size, length);
      }
    } else {
      // The entry in the making: the previous string, which ends at start, and its first
      // byte, written last. A code above it comes only in a damaged stream.
      if (static_cast<unsigned>(code) != s.next_number) break;
      from = dictionary.offset[code];
      length = dictionary.length[code];
      size = StringLength(length);
      MAP_CHECK(from + size == start + 1);
      std::memcpy(bytes + start, bytes + from, size - 1);
      bytes[start + size - 1] = bytes[from];
      WatchLimit(s, look, bytes, start, size, length);
    }
    DropCode(s);
    // The entry in the making is fixed and its last byte, this string's first, stands in the
    // window: its suffix is left unwritten (SuffixOf).
    s.write = start + size;
    ++s.next_number;  // counted; a wider code is seen to at the next stop
    StartEntry(dictionary, s.next_number, static_cast<unsigned>(code), length + 1,
               start);  // first to come
  }
  s.bits_left += look.held_back;
  LeaveFastLoop(dictionary, bytes, s, state);
}

#endif  // MAP_READER_FAST_LOOP

// ---- The run-length layer over the stream ----

// The rest of a run that the last escape pair began, as far as count goes.
template <bool kPacked>
inline std::uint8_t* PutPendingRun(DecoderState& s, std::uint8_t* out, unsigned& count) {
  const unsigned n = std::min<unsigned>(s.run_count, count);
  s.run_count = static_cast<std::uint8_t>(s.run_count - n);
  count -= n;
  return PutRun<kPacked>(out, s.run_byte, n);
}

// One byte of the layer from the stream: a plain byte, an escaped 0x90, or the first of a
// run (the rest waits in run_count).
template <bool kPacked>
inline void DecodeOneByte(PictureReader& reader, DecoderState& s, std::uint8_t*& out) {
  std::uint8_t b = NextStreamByte(reader, s);
  const bool plain = b != kRunEscape;
  if (!plain) {
    const std::uint8_t n = NextStreamByte(reader, s);
    if (n == 0) {
      s.run_byte = kRunEscape;
    } else {
      s.run_count = static_cast<std::uint8_t>(n - 2);  // n - 1 repeats, one taken now
      b = s.run_byte;
    }
  } else {
    s.run_byte = b;
  }
  out = Put<kPacked>(out, b);
}

// What the current string still holds of plain bytes and escaped 0x90s, in one stretch, as
// far as count goes.
template <bool kPacked>
inline std::uint8_t* DecodeCurrentString(const std::uint8_t* bytes, DecoderState& s,
                                         std::uint8_t* out, unsigned& count) {
  const std::uint8_t* in = bytes + s.read;
  const std::uint8_t* const end = bytes + s.lzw.write;
  while (count != 0 && in != end) {
    const std::uint8_t c = *in;
    if (c != kRunEscape) {
      s.run_byte = c;
      out = Put<kPacked>(out, c);
      ++in;
      --count;
      continue;
    }
    if (end - in < 2 || in[1] != 0) break;
    s.run_byte = kRunEscape;
    if constexpr (!kPacked) {
      if (end - in >= 16 && count >= 8 && EightEscapedPairs(in)) {
        std::memset(out, kRunEscape, 8);
        out += 8;
        in += 16;
        count -= 8;
        continue;
      }
    }
    out = Put<kPacked>(out, kRunEscape);
    in += 2;
    --count;
  }
  s.read = static_cast<unsigned>(in - bytes);
  return out;
}

// Produces count bytes of the run-length layer into out (two pixels each for X1).
template <bool kPacked>
void DecodeBytes(PictureReader& reader, std::uint8_t* out, unsigned count) {
  DecoderState s = reader.decoder;
  const std::uint8_t* const bytes = reader.window.bytes.data();
  while (count != 0) {
    if (s.run_count != 0) {
      out = PutPendingRun<kPacked>(s, out, count);
      continue;
    }
#if MAP_READER_FAST_LOOP
    if constexpr (!kPacked) {
      // The bytes in the window go out through the run-length pass; then the fast loop adds
      // what it can, and the plain step below takes what both leave.
      if (s.read != s.lzw.write) {
        const Stretch stretch =
            RunLengthPass(bytes + s.read, bytes + s.lzw.write, out, out + count, s.run_byte);
        count -= static_cast<unsigned>(stretch.out - out);
        out = stretch.out;
        s.read = static_cast<unsigned>(stretch.at - bytes);
        s.run_byte = stretch.run_byte;
        if (count == 0) break;
      }
      if (s.lzw.write - s.read <= 1) {
        if (count > 1) {
          const unsigned write = s.lzw.write;
          reader.decoder = s;
          ExpandFixedCodes(reader, count);
          s = reader.decoder;
          if (s.lzw.write != write) continue;  // the new bytes go through the pass
        }
      }
    }
#endif
    DecodeOneByte<kPacked>(reader, s, out);
    --count;
    // Unless a run goes on, the rest of the current string follows in one stretch.
    if (s.run_count == 0) out = DecodeCurrentString<kPacked>(bytes, s, out, count);
  }
  reader.decoder = s;
}

ReadResult ReadOpenedPicture(ImageBuffer& image, std::uint16_t mode, PictureReader& reader,
                             PictureState& picture) {
  picture.m0.length = 0;
  picture.e0.length = 0;
  picture.width = 0;
  picture.height = 0;
  reader.header_width = 0;
  reader.header_height = 0;
  if (!ReadChunks(reader, picture)) return ReadResult::kRead;

  const bool decode = (mode & kDecodePixels) != 0;
  if (decode && !PictureFits(picture.width, picture.height)) {
    picture.width = 0;
    picture.height = 0;
    return ReadResult::kUnsupportedSize;
  }
  StartPixelStream(reader, picture);
  if (!decode) return ReadResult::kRead;
  if (reader.decoder.nibble_flag == 0) {
    // The rows follow one another in the image and the state goes on from row to row, so
    // they are decoded as one stretch.
    DecodeBytes<false>(reader, image.bytes.data(), std::uint32_t{picture.width} * picture.height);
    return ReadResult::kRead;
  }
  // X1 rows: (width + 1) / 2 bytes each. The run, the current string and the rest of the
  // state go on into the next row; an odd row's padding pixel lands in the row buffer, not
  // in the image.
  for (std::uint32_t r = 0; r < picture.height; ++r) {
    DecodeBytes<true>(reader, reader.row.data(), (picture.width + 1u) / 2);
    std::memcpy(image.bytes.data() + std::size_t{r} * picture.width, reader.row.data(),
                picture.width);
  }
  return ReadResult::kRead;
}

}  // namespace

ReadResult ReadPictureStream(Stream input, ImageBuffer& image, std::uint16_t mode,
                             PictureReader& reader, PictureState& picture) {
  InputBuffer& in = reader.input;
  in.source = input;
  in.position = kInputBlockSize;
  in.blocks_fetched = 0;
  in.delivered = 0;
  in.read_failed = false;
  in.cut_short = false;
  const ReadResult result = ReadOpenedPicture(image, mode, reader, picture);
  if (result == ReadResult::kRead && (mode & kDecodePixels) != 0 && picture.width != 0 &&
      picture.height != 0) {
    // The bit buffer holds the fetched bits that no code has used.
    const std::uint64_t bits_used = BytesFetched(in) * 8 - reader.decoder.lzw.bits_left;
    NoteNeededBytes(in, (bits_used + 7) / 8);
  }
  in.source = Stream(FileHandle{});
  return in.read_failed ? ReadResult::kReadError : result;
}

ReadResult ReadPictureFile(const char* path, ImageBuffer& image, std::uint16_t mode,
                           PictureReader& reader, PictureState& picture) {
  FileHandle handle;
  if (OpenOrdinaryFileForReading(path, handle) != 0) return ReadResult::kCannotOpen;
  const ReadResult result = ReadPictureStream(handle, image, mode, reader, picture);
  (void)CloseFile(handle);
  return result;
}

ReadResult ReadPictureMemory(const std::uint8_t* data, std::size_t size, ImageBuffer& image,
                             std::uint16_t mode, PictureReader& reader, PictureState& picture) {
  MemoryFile memory;
  memory.source = data;
  memory.size = size;
  return ReadPictureStream(Stream(memory), image, mode, reader, picture);
}

}  // namespace mapkit

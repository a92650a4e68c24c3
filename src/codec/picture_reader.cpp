// The picture reader.
//
// Decoding LZW the plain way walks each code's prefix chain, last byte first, onto a stack
// and hands the bytes out from there: a step per byte, through two tables. This reader
// copies strings instead, from the stream window:
//
// - The window holds the 256 single bytes and then the stream bytes the LZW layer has
//   produced, oldest first. Every code's string is appended to it; the pixels are then
//   taken from the window by the run-length layer.
// - A fixed string is one whose bytes are known to stand together in the window: a single
//   byte, or the entry made after a code whose own string is fixed, which is that string
//   with the next string's first byte, already written right behind it. Its offset and
//   length per entry make the copy one memcpy (one 8- or 16-byte move when short). Only a
//   damaged stream makes strings that are not fixed (a chain through entries the block has
//   not made); those are walked along their chain as before.
// - When the window's history is full it slides: the newest kWindowKeep bytes move to its
//   start and the offsets are renumbered; strings that lay before them are walked again the
//   next time (and then written anew), so nothing is lost but time.
// - The fast loop (ExpandFixedCodes) takes code after code while each names a fixed string
//   and the output has room: it writes the string to the window and, when it holds no run
//   escape, straight to the pixels. Everything else (a run going on, an escape pair cut by
//   a string's end, a code naming the entry in the making, a damaged stream, X1 pixels)
//   goes through the plain path, made of the same pieces: TopUpBits, MakeEntry, CountEntry
//   and SlideWhenFull. MAP_READER_FAST_LOOP=0 leaves the fast loop out.
//
// Measured by bench/instructions.sh on the corpus pictures, the fast loop takes 25 to 55 %
// off the plain path's instructions; copying from the window instead of walking chains is
// worth several times that on pictures with long strings.

#include "picture_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/map_format.h"
#include "common/check.h"
#include "common/little_endian.h"

#if MAP_READER_SSE2
#include <emmintrin.h>
#endif

namespace mapkit {

namespace {

// ---- Input ----

// Bytes past the end of the input, and those of a failed read, are read as 0x00.
void RefillInput(InputBuffer& input) {
  input.bytes.fill(0);
  input.position = 0;
  ++input.blocks_fetched;
  if (ReadBytes(input.handle, input.bytes.data(), kInputBlockSize) < 0) input.read_failed = true;
}

void RefillFromMemory(InputBuffer& input) {
  input.bytes.fill(0);
  input.position = 0;
  ++input.blocks_fetched;
  if (input.memory_offset >= input.memory_size) return;
  const std::size_t count = std::min(kInputBlockSize, input.memory_size - input.memory_offset);
  std::memcpy(input.bytes.data(), input.memory + input.memory_offset, count);
  input.memory_offset += count;
}

std::uint16_t FetchWord(InputBuffer& input) {
  if (input.position >= kInputBlockSize) input.refill(input);
  const std::uint16_t word = GetLittle16(input.bytes.data() + input.position);
  input.position += 2;
  return word;
}

// How many input bytes the word fetch has handed out so far.
std::uint64_t BytesFetched(const InputBuffer& input) {
  if (input.blocks_fetched == 0) return 0;
  return std::uint64_t{input.blocks_fetched - 1} * kInputBlockSize + input.position;
}

// Marks an in-memory read whose first `needed` bytes reach past the data.
void NoteNeededBytes(InputBuffer& input, std::uint64_t needed) {
  if (input.memory != nullptr && needed > input.memory_size) input.cut_short = true;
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
    dictionary.length[i] = 1;
    dictionary.offset[i] = i;  // the single bytes at the window's start
  }
}

// Entries 256 up to filled_end are the ones filled since the last reset; those above it
// were cleared then and are clear still, so a block that ends after one code costs little.
[[gnu::noinline]] void ClearEntries(Dictionary& dictionary, std::size_t filled_end) {
  const auto end = static_cast<std::ptrdiff_t>(std::min(filled_end, kDictionarySize));
  const auto begin = std::ptrdiff_t{kSingleByteCodes};
  std::fill(dictionary.prefix.begin() + begin, dictionary.prefix.begin() + end, kNoPrefix);
  std::fill(dictionary.length.begin() + begin, dictionary.length.begin() + end, std::uint16_t{0});
  std::fill(dictionary.offset.begin() + begin, dictionary.offset.begin() + end, kNotInWindow);
}

inline void StartBlock(LzwState& s) {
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
  SetUpSingleBytes(reader.dictionary);
  ClearEntries(reader.dictionary, kDictionarySize);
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
// holds eight more, so a top-up comes about once per five codes. Called with fewer bits
// than a code.
inline void TopUpBits(InputBuffer& input, LzwState& s) {
  MAP_CHECK(s.bits_left < s.code_width);
  if (input.position + 8 <= kInputBlockSize) {
    const std::uint8_t* const at = input.bytes.data() + input.position;
    std::uint64_t more = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&more, at, sizeof more);
      more &= 0xFFFFFFFFFFFF;
    } else {
      for (int i = 5; i >= 0; --i) more = more << 8 | at[i];
    }
    s.bit_buffer |= more << s.bits_left;
    s.bits_left += 48;
    input.position += 6;
    return;
  }
  const Bits bits = TopUpAtBlockEnd(input, Bits{s.bit_buffer, s.bits_left});
  s.bit_buffer = bits.buffer;
  s.bits_left = bits.left;
}

inline unsigned PeekCode(const LzwState& s) {
  return static_cast<unsigned>(s.bit_buffer & s.code_mask);
}

inline void DropCode(LzwState& s) {
  s.bit_buffer >>= s.code_width;
  s.bits_left -= s.code_width;
}

inline unsigned ReadCode(InputBuffer& input, LzwState& s) {
  if (s.bits_left < s.code_width) TopUpBits(input, s);
  const unsigned code = PeekCode(s);
  DropCode(s);
  return code;
}

// The new entry after a code (current) whose string, first byte first, was written at start:
// the previous code's string (previous_length bytes, 0 when it is not fixed) and this
// string's first byte. It is fixed when the previous code's string is; its bytes then stand
// where that string was written, which this string's first byte follows. The code then
// becomes the previous one.
inline void MakeEntry(Dictionary& dictionary, LzwState& s, unsigned current,
                      std::uint8_t first, unsigned start, unsigned produced,
                      unsigned previous_length) {
  const unsigned entry = s.next_number;
  dictionary.prefix[entry] = static_cast<std::uint16_t>(s.previous_code);
  dictionary.suffix[entry] = first;
  dictionary.length[entry] =
      static_cast<std::uint16_t>(previous_length != 0 ? previous_length + 1 : 0);
  dictionary.offset[entry] =
      static_cast<std::uint16_t>(previous_length != 0 ? s.previous_offset : kNotInWindow);
  s.previous_code = current;
  s.previous_offset = start;
  s.write = start + produced;
}

// Counts the entry just made, widening the codes when the next number needs another bit.
// Past the widest code the block ends (after every code when max code width is below 9):
// returns true, and the next block has started.
inline bool CountEntry(Dictionary& dictionary, LzwState& s, unsigned max_code_width) {
  ++s.next_number;
  if (s.next_number > s.code_mask) {
    ++s.code_width;
    s.code_mask = s.code_mask * 2 + 1;
  }
  if (s.code_width <= max_code_width) return false;
  ClearEntries(dictionary, s.next_number);
  StartBlock(s);
  return true;
}

inline constexpr unsigned kSlideAt = kWindowSingles + kWindowHistory;

inline unsigned Renumbered(unsigned offset, unsigned cut) {
  if (offset == kNotInWindow) return offset;
  return offset < cut ? unsigned{kNotInWindow} : offset - (cut - kWindowSingles);
}

// Moves the window's bytes from cut on to just after the single bytes; the entries' offsets
// follow, and strings that lay before cut are no longer in the window.
[[gnu::noinline]] void SlideHistory(StreamWindow& window, Dictionary& dictionary, unsigned cut) {
  std::memmove(window.bytes.data() + kWindowSingles, window.bytes.data() + cut, kWindowKeep);
  for (std::size_t i = kSingleByteCodes; i < kDictionarySize; ++i) {
    dictionary.offset[i] = static_cast<std::uint16_t>(Renumbered(dictionary.offset[i], cut));
  }
}

// Between codes (the current string handed out): when the history is full, keeps its
// newest kWindowKeep bytes. Returns true when it slid; the current string then starts
// again at write.
inline bool SlideWhenFull(PictureReader& reader, LzwState& s) {
  if (s.write <= kSlideAt) return false;
  const unsigned cut = s.write - kWindowKeep;
  SlideHistory(reader.window, reader.dictionary, cut);
  s.previous_offset = Renumbered(s.previous_offset, cut);
  s.write = kWindowSingles + kWindowKeep;
  return true;
}

// ---- The plain path ----

// Walks the prefix chain from x onto the pending stack (above reserved bytes already on
// it), then writes the walked bytes to out first to last. A damaged stream can give a chain
// that loops; the walk stops at the stack's bound. Returns the number written.
unsigned WalkChain(const Dictionary& dictionary, PendingStack& pending, unsigned x,
                   std::size_t reserved, std::uint8_t* out) {
  std::size_t size = reserved;
  while (dictionary.prefix[x] != kNoPrefix && size < kPendingStackSize - 1) {
    pending.bytes[size++] = dictionary.suffix[x];
    x = dictionary.prefix[x];
  }
  pending.bytes[size++] = dictionary.suffix[x];
  unsigned count = 0;
  while (size > reserved) out[count++] = pending.bytes[--size];
  return count;
}

// Reads one code and appends its string to the window (whose current string is used up).
// A fixed string is copied from where it stands in the window; any other is walked.
inline void ExpandNextCode(PictureReader& reader, DecoderState& state) {
  Dictionary& dictionary = reader.dictionary;
  std::uint8_t* const bytes = reader.window.bytes.data();
  LzwState& s = state.lzw;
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
    const unsigned length = dictionary.length[source];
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
      produced = WalkChain(dictionary, reader.pending, source, beyond ? 1 : 0, out);
      first = out[0];
      if (length != 0) dictionary.offset[source] = static_cast<std::uint16_t>(start);
    }
  }
  if (beyond) out[produced++] = state.first_byte;
  state.first_byte = first;
  MakeEntry(dictionary, s, current, first, start, produced, dictionary.length[s.previous_code]);
  (void)CountEntry(dictionary, s, state.max_code_width);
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

// ---- The fast loop ----

// Where the bytes of the run-length layer go: from at up to end.
struct Output {
  std::uint8_t* at;
  std::uint8_t* end;
};

// Where the run-length step over a stretch of the window stopped, and what it left.
struct Stretch {
  const std::uint8_t* at;
  std::uint8_t* out;
  std::uint8_t run_byte;
};

// The run-length step over the window bytes from at to end into out (up to out_end), as
// DecodeBytes takes them one by one, while each escape pair lies within the stretch and its
// run fits in out. Stops before a byte or pair it cannot finish.
[[gnu::noinline]] Stretch RunLengthStretch(const std::uint8_t* at, const std::uint8_t* end,
                                           std::uint8_t* out, const std::uint8_t* out_end,
                                           std::uint8_t run_byte) {
  while (at != end) {
    const std::uint8_t c = *at;
    if (c != kRunEscape) {
      if (out == out_end) break;
      run_byte = c;
      *out++ = c;
      ++at;
      continue;
    }
    if (end - at < 2) break;
    const std::uint8_t n = at[1];
    if (n == 0) {
      if (out == out_end) break;
      run_byte = kRunEscape;
      *out++ = kRunEscape;
    } else {
      const unsigned total = static_cast<std::uint8_t>(n - 2) + 1u;  // n - 1 repeats; 256 for 1
      if (total > static_cast<std::size_t>(out_end - out)) break;
      std::memset(out, run_byte, total);
      out += total;
    }
    at += 2;
  }
  return Stretch{at, out, run_byte};
}

// A fixed string appended to the window, and whether it went to the output as well.
struct Copied {
  std::uint8_t first;
  bool plain;  // it holds no run escape, and was handed to the output whole
};

#if MAP_READER_SSE2
// For the first n bytes of 16: bits 0 to n - 1 set.
constexpr std::array<std::uint16_t, 17> kFirstBytes = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
    0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};
#endif

// A string of at most 16 bytes, moved as 8 or 16: all of them are read before any is
// written, since the string lies before to but the bytes read may reach past it. The output
// has room for 16 bytes.
inline Copied CopyShortString(const std::uint8_t* from, std::uint8_t* to, unsigned length,
                              std::uint8_t* out) {
#if MAP_READER_SSE2
  const bool half = length <= 8;
  const __m128i string = half ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from))
                              : _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  if (half) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), string);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), string);
  }
  const auto escapes = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(string, _mm_set1_epi8(static_cast<char>(kRunEscape)))));
  const bool plain = (escapes & kFirstBytes[length]) == 0;
  if (plain) {
    if (half) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), string);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), string);
    }
  }
  return Copied{static_cast<std::uint8_t>(_mm_cvtsi128_si32(string)), plain};
#else
  std::uint8_t string[kWindowOverCopy];
  std::memcpy(string, from, kWindowOverCopy);
  std::memcpy(to, string, kWindowOverCopy);
  const bool plain = std::memchr(string, kRunEscape, length) == nullptr;
  if (plain) std::memcpy(out, string, kWindowOverCopy);
  return Copied{string[0], plain};
#endif
}

// A longer string, which the output has room for; it lies wholly before to.
inline Copied CopyLongString(const std::uint8_t* from, std::uint8_t* to, unsigned length,
                             std::uint8_t* out) {
  std::memcpy(to, from, length);
  const bool plain = std::memchr(to, kRunEscape, length) == nullptr;
  if (plain) std::memcpy(out, to, length);
  return Copied{*to, plain};
}

// What the fast loop relies on before each code: the previous code's string is fixed and
// was the last one written, so it ends at write; the output has room for a short string;
// the window for the longest; the code width is a real one.
inline void CheckFastLoopInvariants(const Dictionary& dictionary, const LzwState& s,
                                    unsigned max_code_width, const std::uint8_t* out,
                                    const std::uint8_t* out_end) {
  MAP_CHECK(s.previous_offset < s.write &&
                dictionary.length[s.previous_code] == s.write - s.previous_offset);
  MAP_CHECK(out_end - out >= kWindowOverCopy);
  MAP_CHECK(s.write <= kSlideAt + kPendingStackSize);
  MAP_CHECK(s.code_width >= kNarrowestCodeWidth && s.code_width <= max_code_width);
  static_cast<void>(max_code_width);
  static_cast<void>(dictionary);
  static_cast<void>(s);
  static_cast<void>(out);
  static_cast<void>(out_end);
}

// Whether the fast loop can take the next code: ExpandNextCode sees to the entry after a
// string that is not fixed or not the last one written, and to blocks below 9 bits, which
// end after every code.
inline bool FastLoopMayStart(const Dictionary& dictionary, const DecoderState& s) {
  const unsigned previous_length = dictionary.length[s.lzw.previous_code];
  return s.max_code_width >= kNarrowestCodeWidth && previous_length != 0 &&
         s.lzw.previous_offset + previous_length == s.lzw.write;
}

// Codes whose strings are fixed and stand in the window, while the output has room for 16
// bytes and the current string is handed out (no run is going): each string is appended to
// the window as ExpandNextCode does and, when it holds no run escape, handed straight to the
// output; one that holds escapes goes through RunLengthStretch. What that cannot finish is
// left in the window for DecodeBytes (read below write). Stops there, before the first code
// it leaves to ExpandNextCode, and after a code that ends the block.
//
// The state is copied into a local whose address is never taken, so that the byte stores
// cannot alias it and it stays in registers.
// Unused when MAP_READER_FAST_LOOP is 0.
[[gnu::noinline, maybe_unused]] void ExpandFixedCodes(PictureReader& reader, Output& output) {
  Dictionary& dictionary = reader.dictionary;
  if (!FastLoopMayStart(dictionary, reader.decoder)) return;
  InputBuffer& input = reader.input;
  std::uint8_t* const bytes = reader.window.bytes.data();
  DecoderState& state = reader.decoder;
  const unsigned max_code_width = state.max_code_width;
  LzwState s = state.lzw;
  std::uint8_t* out = output.at;
  std::uint8_t* const out_end = output.end;
  std::uint8_t* const out_last = out_end - kWindowOverCopy;  // the last start with room for 16
  // Where out stood after the last escapes went through RunLengthStretch, whose run byte is
  // then in s; bytes handed out after that came straight from strings.
  std::uint8_t* out_after_run_step = out;
  bool string_left = false;  // the last string is not all handed out; read is where it stands
  while (out <= out_last) {
    CheckFastLoopInvariants(dictionary, s, max_code_width, out, out_end);
    SlideWhenFull(reader, s);
    if (s.bits_left < s.code_width) TopUpBits(input, s);
    const unsigned code = PeekCode(s);
    // Named exits, left to ExpandNextCode: the entry in the making (or beyond it), an entry
    // whose string is not fixed (it has no place in the window either), a long string the
    // output has no room for.
    if (code >= s.next_number) break;
    const unsigned from = dictionary.offset[code];
    if (from == kNotInWindow) break;
    const unsigned length = dictionary.length[code];
    if (length > kWindowOverCopy && length > static_cast<std::size_t>(out_end - out)) break;

    const unsigned start = s.write;
    MAP_CHECK(start + kPendingStackSize + kWindowOverCopy <= kWindowSize);
    MAP_CHECK(from + length <= start);
    const Copied string = length <= kWindowOverCopy
                              ? CopyShortString(bytes + from, bytes + start, length, out)
                              : CopyLongString(bytes + from, bytes + start, length, out);
    DropCode(s);
    // The previous string ends at start.
    MakeEntry(dictionary, s, code, string.first, start, length, start - s.previous_offset);
    if (string.plain) {
      out += length;
    } else {
      // A string handed out whole before this one ends at start.
      const std::uint8_t run_byte = out != out_after_run_step ? bytes[start - 1] : state.run_byte;
      const Stretch stretch = RunLengthStretch(bytes + start, bytes + s.write, out, out_end,
                                               run_byte);
      out = stretch.out;
      out_after_run_step = out;
      state.run_byte = stretch.run_byte;
      if (stretch.at != bytes + s.write) {
        state.read = static_cast<unsigned>(stretch.at - bytes);
        string_left = true;
      }
    }
    if (CountEntry(dictionary, s, max_code_width) || string_left) break;
  }
  state.lzw = s;
  if (!string_left) state.read = s.write;
  state.first_byte = bytes[s.previous_offset];
  // The last byte handed out is the one a run repeats.
  if (out != out_after_run_step) state.run_byte = bytes[state.read - 1];
  output.at = out;
}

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
// run (the rest waits in run_count). Returns whether it was a plain byte.
template <bool kPacked>
inline bool DecodeOneByte(PictureReader& reader, DecoderState& s, std::uint8_t*& out) {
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
  return plain;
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
    if constexpr (!kPacked && MAP_READER_FAST_LOOP != 0) {
      // The fast loop takes over at the code the plain path leaves, and hands back where it
      // stops.
      if (s.read == s.lzw.write && count >= kWindowOverCopy) {
        Output output{out, out + count};
        reader.decoder = s;
        ExpandFixedCodes(reader, output);
        s = reader.decoder;
        out = output.at;
        count = static_cast<unsigned>(output.end - output.at);
        if (count == 0) break;
      }
    }
    const bool plain = DecodeOneByte<kPacked>(reader, s, out);
    --count;
    if (plain) out = DecodeCurrentString<kPacked>(bytes, s, out, count);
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

ReadResult ReadPictureFile(const char* path, ImageBuffer& image, std::uint16_t mode,
                           PictureReader& reader, PictureState& picture) {
  FileHandle handle;
  if (OpenOrdinaryFileForReading(path, handle) != 0) return ReadResult::kCannotOpen;
  reader.input.handle = handle;
  reader.input.memory = nullptr;
  reader.input.position = kInputBlockSize;
  reader.input.refill = RefillInput;
  reader.input.blocks_fetched = 0;
  reader.input.read_failed = false;
  const ReadResult result = ReadOpenedPicture(image, mode, reader, picture);
  (void)CloseFile(reader.input.handle);
  return reader.input.read_failed ? ReadResult::kReadError : result;
}

ReadResult ReadPictureMemory(const std::uint8_t* data, std::size_t size, ImageBuffer& image,
                             std::uint16_t mode, PictureReader& reader, PictureState& picture) {
  reader.input.handle = FileHandle{};
  reader.input.memory = data;
  reader.input.memory_size = size;
  reader.input.memory_offset = 0;
  reader.input.position = kInputBlockSize;
  reader.input.refill = RefillFromMemory;
  reader.input.blocks_fetched = 0;
  reader.input.cut_short = false;
  const ReadResult result = ReadOpenedPicture(image, mode, reader, picture);
  if (result == ReadResult::kRead && (mode & kDecodePixels) != 0 && picture.width != 0 &&
      picture.height != 0) {
    // The bit buffer holds the fetched bits that no code has used.
    const std::uint64_t bits_used =
        BytesFetched(reader.input) * 8 - reader.decoder.lzw.bits_left;
    NoteNeededBytes(reader.input, (bits_used + 7) / 8);
  }
  return result;
}

}  // namespace mapkit

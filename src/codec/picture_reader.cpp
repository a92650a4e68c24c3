#include "picture_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/map_format.h"
#include "common/little_endian.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mapkit {

namespace {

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
      reader.decoder.chunk_length = FetchWord(input);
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

// The single bytes never change once set: entries are only ever filled from 256 on.
void SetUpSingleBytes(Dictionary& dictionary) {
  for (std::uint16_t i = 0; i < 256; ++i) {
    dictionary.prefix[i] = kNoPrefix;
    dictionary.suffix[i] = static_cast<std::uint8_t>(i);
    dictionary.length[i] = 1;
    dictionary.offset[i] = i;  // the single bytes at the window's start
  }
}

// Entries 256 up to filled_end are the ones filled since the last reset; those above it
// were cleared then and are clear still, so a block that ends after one code costs little.
void ResetDictionary(PictureReader& reader, std::size_t filled_end) {
  DecoderState& decoder = reader.decoder;
  Dictionary& dictionary = reader.dictionary;
  decoder.code_width = 9;
  decoder.code_mask = 0x1FF;
  decoder.next_number = 256;
  const auto end = static_cast<std::ptrdiff_t>(std::min(filled_end, kDictionarySize));
  std::fill(dictionary.prefix.begin() + 256, dictionary.prefix.begin() + end, kNoPrefix);
  std::fill(dictionary.length.begin() + 256, dictionary.length.begin() + end, std::uint16_t{0});
  std::fill(dictionary.offset.begin() + 256, dictionary.offset.begin() + end, kNotInWindow);
}

void StartPixelStream(PictureReader& reader, const PictureState& picture) {
  if (picture.width == 0 && picture.height == 0) return;
  DecoderState& decoder = reader.decoder;
  decoder.run_count = 0;
  decoder.run_byte = 0;
  reader.pending.size = 0;
  StreamWindow& window = reader.window;
  for (std::uint16_t i = 0; i < kWindowSingles; ++i) {
    window.bytes[i] = static_cast<std::uint8_t>(i);
  }
  window.read = kWindowSingles;
  window.write = kWindowSingles;
  window.previous_offset = kNotInWindow;  // the last code's string was not written here
  const std::uint16_t word = FetchWord(reader.input);
  decoder.max_code_width = std::min<std::uint8_t>(static_cast<std::uint8_t>(word), kMaxCodeWidth);
  decoder.bit_buffer = word >> 8;  // the high byte is the stream's first 8 bits
  decoder.bits_left = 8;
  // Every entry is cleared once per stream: entries not made yet have no copy in the window.
  SetUpSingleBytes(reader.dictionary);
  ResetDictionary(reader, kDictionarySize);
}

// The decoder's hot state, copied into locals for one row so that it stays in registers.
struct LiveState {
  std::uint64_t bit_buffer;
  unsigned bits_left;
  unsigned code_width;
  unsigned code_mask;
  unsigned next_number;
  unsigned previous_code;
  unsigned read;
  unsigned write;
  unsigned previous_offset;
  std::uint8_t first_byte;
  std::uint8_t run_count;
  std::uint8_t run_byte;
};

LiveState LoadLiveState(const PictureReader& reader) {
  const DecoderState& d = reader.decoder;
  const StreamWindow& w = reader.window;
  return LiveState{d.bit_buffer,      d.bits_left,     d.code_width, d.code_mask,
                   d.next_number,     d.previous_code, w.read,       w.write,
                   w.previous_offset, d.first_byte,    d.run_count,  d.run_byte};
}

void StoreLiveState(PictureReader& reader, const LiveState& s) {
  DecoderState& d = reader.decoder;
  StreamWindow& w = reader.window;
  d.bit_buffer = s.bit_buffer;
  d.bits_left = static_cast<std::uint8_t>(s.bits_left);
  d.code_width = static_cast<std::uint8_t>(s.code_width);
  d.code_mask = static_cast<std::uint16_t>(s.code_mask);
  d.next_number = static_cast<std::uint16_t>(s.next_number);
  d.previous_code = static_cast<std::uint16_t>(s.previous_code);
  d.first_byte = s.first_byte;
  d.run_count = s.run_count;
  d.run_byte = s.run_byte;
  w.read = static_cast<std::uint16_t>(s.read);
  w.write = static_cast<std::uint16_t>(s.write);
  w.previous_offset = static_cast<std::uint16_t>(s.previous_offset);
}

struct Bits {
  std::uint64_t buffer;
  unsigned left;
};

// Tops the bit buffer up to at least 48 bits, a word at a time as the word fetch hands
// them out (three at once while the block holds them). Called with fewer than 16 bits.
Bits TopUpBits(InputBuffer& input, Bits bits) {
  if (input.position + 6 <= kInputBlockSize) {
    const std::uint8_t* at = input.bytes.data() + input.position;
    std::uint64_t more = 0;
    for (int i = 5; i >= 0; --i) more = more << 8 | at[i];
    input.position += 6;
    return Bits{bits.buffer | more << bits.left, bits.left + 48};
  }
  while (bits.left <= 48) {
    bits.buffer |= std::uint64_t{FetchWord(input)} << bits.left;
    bits.left += 16;
  }
  return bits;
}

inline std::uint16_t ReadCode(PictureReader& reader, LiveState& s) {
  if (s.bits_left < s.code_width) {
    const Bits bits = TopUpBits(reader.input, Bits{s.bit_buffer, s.bits_left});
    s.bit_buffer = bits.buffer;
    s.bits_left = bits.left;
  }
  const auto code = static_cast<std::uint16_t>(s.bit_buffer & s.code_mask);
  s.bit_buffer >>= s.code_width;
  s.bits_left -= s.code_width;
  return code;
}

// Walks the prefix chain from x onto the pending stack (above reserved bytes already on
// it), then writes the walked bytes to out first to last. A damaged stream can give a chain
// that loops; the walk stops at the stack's bound. Returns the number written.
std::uint16_t WalkChain(PictureReader& reader, std::uint16_t x, std::size_t reserved,
                        std::uint8_t* out) {
  const Dictionary& dictionary = reader.dictionary;
  PendingStack& pending = reader.pending;
  std::size_t size = reserved;
  while (dictionary.prefix[x] != kNoPrefix && size < kPendingStackSize - 1) {
    pending.bytes[size++] = dictionary.suffix[x];
    x = dictionary.prefix[x];
  }
  pending.bytes[size++] = dictionary.suffix[x];
  std::uint16_t count = 0;
  while (size > reserved) out[count++] = pending.bytes[--size];
  pending.size = 0;
  return count;
}

// Moves the newest kWindowKeep bytes of history to the window's start; strings that lay
// before them are no longer in the window. Only done between codes.
void SlideWindow(PictureReader& reader, LiveState& s) {
  StreamWindow& window = reader.window;
  Dictionary& dictionary = reader.dictionary;
  const unsigned cut = s.write - kWindowKeep;
  const unsigned delta = cut - kWindowSingles;
  std::memmove(window.bytes.data() + kWindowSingles, window.bytes.data() + cut, kWindowKeep);
  const auto renumber = [cut, delta](unsigned offset) {
    if (offset == kNotInWindow) return offset;
    return offset < cut ? unsigned{kNotInWindow} : offset - delta;
  };
  for (std::size_t i = 256; i < kDictionarySize; ++i) {
    dictionary.offset[i] = static_cast<std::uint16_t>(renumber(dictionary.offset[i]));
  }
  s.previous_offset = renumber(s.previous_offset);
  s.read = kWindowSingles + kWindowKeep;
  s.write = s.read;
}

// The new entry after a code whose string (current's, first byte first) was written at
// start: the previous code's string and this string's first byte. It is fixed when the
// previous code's string is; its bytes then stand where that string was written, which this
// string's first byte follows.
inline void AddEntry(PictureReader& reader, LiveState& s, unsigned current, std::uint8_t first,
                     unsigned start, unsigned produced) {
  Dictionary& dictionary = reader.dictionary;
  const unsigned entry = s.next_number;
  const unsigned previous_length = dictionary.length[s.previous_code];
  dictionary.prefix[entry] = static_cast<std::uint16_t>(s.previous_code);
  dictionary.suffix[entry] = first;
  dictionary.length[entry] =
      static_cast<std::uint16_t>(previous_length != 0 ? previous_length + 1 : 0);
  dictionary.offset[entry] =
      static_cast<std::uint16_t>(previous_length != 0 ? s.previous_offset : kNotInWindow);
  ++s.next_number;
  if (s.next_number > s.code_mask) {
    ++s.code_width;
    s.code_mask = s.code_mask * 2 + 1;
  }
  // Past the widest code the block ends (after every code when max code width is below 9).
  if (s.code_width > reader.decoder.max_code_width) {
    ResetDictionary(reader, s.next_number);
    s.code_width = reader.decoder.code_width;
    s.code_mask = reader.decoder.code_mask;
    s.next_number = reader.decoder.next_number;
  }
  s.previous_code = current;
  s.previous_offset = start;
  s.write = start + produced;
}

// Reads one code and appends its string to the window (whose current string is used up).
// A fixed string is copied from where it stands in the window; any other is walked.
inline void ExpandNextCode(PictureReader& reader, LiveState& s) {
  std::uint8_t* const bytes = reader.window.bytes.data();
  if (s.write > kWindowSingles + kWindowHistory) SlideWindow(reader, s);

  const std::uint16_t code = ReadCode(reader, s);
  // A code at or above the next number (above it only in a damaged stream) stands for the
  // string of the previous code followed by that string's first byte.
  const bool beyond = code >= s.next_number;
  const unsigned current = beyond ? s.next_number : code;
  const unsigned source = beyond ? s.previous_code : code;

  const unsigned start = s.write;
  std::uint8_t* out = bytes + start;
  unsigned produced;
  std::uint8_t first;
  if (source < 256) {
    first = static_cast<std::uint8_t>(source);
    out[0] = first;
    produced = 1;
  } else {
    Dictionary& dictionary = reader.dictionary;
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
      produced = WalkChain(reader, static_cast<std::uint16_t>(source), beyond ? 1 : 0, out);
      first = out[0];
      if (length != 0) dictionary.offset[source] = static_cast<std::uint16_t>(start);
    }
  }
  if (beyond) out[produced++] = s.first_byte;
  s.first_byte = first;
  AddEntry(reader, s, current, first, start, produced);
}

inline std::uint8_t NextStreamByte(PictureReader& reader, LiveState& s) {
  if (s.read == s.write) ExpandNextCode(reader, s);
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

// For the first n bytes of 16: bits 0 to n - 1 set.
constexpr std::array<std::uint16_t, 17> kFirstBytes = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
    0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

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

// Codes whose strings are fixed and stand in the window, while out has room for 16 bytes
// (count, the bytes still to produce) and no run is going: each string is appended to the
// window as ExpandNextCode does and, when it holds no run escape, handed straight to out;
// one that holds escapes goes through RunLengthStretch. What that cannot finish is left in
// the window for DecodeBytes (s.read below s.write). Stops there, before the first code it
// leaves to ExpandNextCode, and after a code that ends the block.
//
// The state is worked on in locals whose addresses are never taken, so that the byte stores
// cannot alias them and they stay in registers. The previous code's string is fixed and was
// the last one written, so it ends at write and its place need not be kept.
[[gnu::noinline]] void ExpandPlainCodes(PictureReader& reader, LiveState& s, std::uint8_t*& out_at,
                                        unsigned& count_left) {
  Dictionary& dictionary = reader.dictionary;
  InputBuffer& input = reader.input;
  std::uint8_t* const bytes = reader.window.bytes.data();
  // Below 9 bits the block ends after every code; ExpandNextCode sees to that, and to the
  // entry after a string that is not fixed or not the last one written.
  const unsigned max_code_width = reader.decoder.max_code_width;
  unsigned previous_length = dictionary.length[s.previous_code];
  if (max_code_width < 9 || previous_length == 0 ||
      s.previous_offset + previous_length != s.write) {
    return;
  }
  std::uint64_t buffer = s.bit_buffer;
  unsigned left = s.bits_left;
  unsigned width = s.code_width;
  unsigned mask = s.code_mask;
  unsigned next = s.next_number;
  unsigned previous = s.previous_code;
  unsigned write = s.write;
  const unsigned written = write;
  std::uint8_t* const out_end = out_at + count_left;
  std::uint8_t* const out_last = out_end - kWindowOverCopy;  // the last start with room for 16
  std::uint8_t* out = out_at;
  bool escape_left = false;  // the last string is not all handed out; stop is where it stands
  unsigned stop = 0;
  // Where out stood after the last escapes went through RunLengthStretch, whose run byte is
  // then in s; bytes handed out after that came straight from strings.
  std::uint8_t* out_after_run_step = out_at;
  bool slid = false;
  while (out <= out_last) {
    if (write > kWindowSingles + kWindowHistory) {
      s.previous_offset = write - previous_length;
      s.read = write;
      s.write = write;
      SlideWindow(reader, s);
      write = s.write;
      slid = true;
    }
    if (left < width) {
      if (std::endian::native == std::endian::little && input.position + 8 <= kInputBlockSize) {
        std::uint64_t more;
        std::memcpy(&more, input.bytes.data() + input.position, 8);
        buffer |= (more & 0xFFFFFFFFFFFF) << left;
        left += 48;
        input.position += 6;
      } else {
        const Bits bits = TopUpBits(input, Bits{buffer, left});
        buffer = bits.buffer;
        left = bits.left;
      }
    }
    const auto code = static_cast<unsigned>(buffer & mask);
    if (code >= next) break;
    // An entry whose string is not fixed has no place in the window either.
    const unsigned from = dictionary.offset[code];
    if (from == kNotInWindow) break;
    const unsigned length = dictionary.length[code];

    const unsigned start = write;
    std::uint8_t* const to = bytes + start;
    std::uint8_t first;
    bool plain;
    if (length <= kWindowOverCopy) {
      // All the bytes are read before any is written: the string lies before start, but the
      // bytes read may reach past it.
#if defined(__SSE2__)
      const bool half = length <= 8;
      const __m128i string = half ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + from))
                                  : _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from));
      if (half) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), string);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), string);
      }
      first = static_cast<std::uint8_t>(_mm_cvtsi128_si32(string));
      const auto escapes = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(string, _mm_set1_epi8(static_cast<char>(kRunEscape)))));
      plain = (escapes & kFirstBytes[length]) == 0;
      if (plain) {
        if (half) {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(out), string);
        } else {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), string);
        }
      }
#else
      std::uint8_t string[kWindowOverCopy];
      std::memcpy(string, bytes + from, kWindowOverCopy);
      std::memcpy(to, string, kWindowOverCopy);
      first = string[0];
      plain = std::memchr(string, kRunEscape, length) == nullptr;
      if (plain) std::memcpy(out, string, kWindowOverCopy);
#endif
    } else {
      if (length > static_cast<std::size_t>(out_end - out)) break;
      std::memcpy(to, bytes + from, length);
      first = *to;
      plain = std::memchr(to, kRunEscape, length) == nullptr;
      if (plain) std::memcpy(out, to, length);
    }
    buffer >>= width;
    left -= width;

    // The new entry, as AddEntry makes it: the previous string, fixed, ends at start.
    dictionary.prefix[next] = static_cast<std::uint16_t>(previous);
    dictionary.suffix[next] = first;
    dictionary.length[next] = static_cast<std::uint16_t>(previous_length + 1);
    dictionary.offset[next] = static_cast<std::uint16_t>(start - previous_length);
    previous = code;
    previous_length = length;
    write = start + length;
    if (plain) {
      out += length;
    } else {
      // A string handed out whole before this one ends at start.
      const std::uint8_t run_byte = out != out_after_run_step ? to[-1] : s.run_byte;
      const Stretch stretch = RunLengthStretch(to, to + length, out, out_end, run_byte);
      out = stretch.out;
      out_after_run_step = out;
      s.run_byte = stretch.run_byte;
      if (stretch.at != to + length) {
        stop = static_cast<unsigned>(stretch.at - bytes);
        escape_left = true;
      }
    }
    ++next;
    if (next > mask) {
      ++width;
      mask = mask * 2 + 1;
      if (width > max_code_width) {
        ResetDictionary(reader, next);
        width = reader.decoder.code_width;
        mask = reader.decoder.code_mask;
        next = reader.decoder.next_number;
        break;
      }
    }
    if (escape_left) break;
  }
  s.bit_buffer = buffer;
  s.bits_left = left;
  s.code_width = width;
  s.code_mask = mask;
  s.next_number = next;
  s.previous_code = previous;
  s.write = write;
  s.read = escape_left ? stop : write;
  // A slide renumbers the places; without one, a code was taken when write moved on.
  if (write != written || slid) {
    s.previous_offset = write - previous_length;
    s.first_byte = bytes[s.previous_offset];
  }
  // The last byte handed out is the one a run repeats.
  if (out != out_after_run_step) s.run_byte = bytes[s.read - 1];
  out_at = out;
  count_left = static_cast<unsigned>(out_end - out);
}

// Produces count bytes of the run-length layer into out (two pixels each for X1).
template <bool kPacked>
void DecodeBytes(PictureReader& reader, std::uint8_t* out, unsigned count) {
  LiveState s = LoadLiveState(reader);
  const std::uint8_t* const bytes = reader.window.bytes.data();
  while (count != 0) {
    if (s.run_count != 0) {
      const unsigned n = std::min<unsigned>(s.run_count, count);
      out = PutRun<kPacked>(out, s.run_byte, n);
      s.run_count = static_cast<std::uint8_t>(s.run_count - n);
      count -= n;
      continue;
    }
    if constexpr (!kPacked) {
      // The step below takes over at the code the loop leaves.
      if (s.read == s.write && count >= kWindowOverCopy) {
        ExpandPlainCodes(reader, s, out, count);
        if (count == 0) break;
      }
    }
    std::uint8_t b = NextStreamByte(reader, s);
    if (b == kRunEscape) {
      const std::uint8_t n = NextStreamByte(reader, s);
      if (n == 0) {
        s.run_byte = kRunEscape;
      } else {
        s.run_count = static_cast<std::uint8_t>(n - 2);  // n - 1 repeats, one taken now
        b = s.run_byte;
      }
      out = Put<kPacked>(out, b);
      --count;
      continue;
    }
    s.run_byte = b;
    out = Put<kPacked>(out, b);
    --count;
    // What the current string holds of plain bytes and escaped 0x90s, in one stretch.
    const std::uint8_t* in = bytes + s.read;
    const std::uint8_t* const end = bytes + s.write;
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
  }
  StoreLiveState(reader, s);
}

// One X1 row: (width + 1) / 2 bytes into out. The run, the current string and the rest of
// the state go on into the next row.
void DecodeRow(PictureReader& reader, std::uint16_t width, std::uint8_t* out) {
  DecoderState& decoder = reader.decoder;
  decoder.row_count = static_cast<std::uint16_t>((width + 1) / 2);
  DecodeBytes<true>(reader, out, decoder.row_count);
  decoder.row_count = 0;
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
  for (std::uint32_t r = 0; r < picture.height; ++r) {
    // An odd X1 row's padding pixel lands in the row buffer, not in the image.
    DecodeRow(reader, picture.width, reader.row.data());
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
        BytesFetched(reader.input) * 8 - reader.decoder.bits_left;
    NoteNeededBytes(reader.input, (bits_used + 7) / 8);
  }
  return result;
}

}  // namespace mapkit

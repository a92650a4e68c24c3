// The picture writer.
//
// The plain way to code a picture hands every byte of the run-length stream (CutRuns and
// EncodeRun make it) to EncodeByte: look (current string, byte) up in the string table, go
// on with the longer string when it is there, otherwise add it and write the current
// string's code. StepString, AddString and PutCode are that step. The fast loop
// (EncodePixels) is built of the same pieces and does less of the work around them:
//
// - The string table is keyed on prefix code << 8 | byte, and the current string is kept
//   as its code << 8, so a key is one OR away. Beside each key, at the same index of a
//   second array, stands the string's code shifted alike: a string found costs a compare
//   and a load. 8,192 slots (under a quarter ever taken), a multiplicative hash, linear
//   probing with the second slot looked at in line; a reset clears the 32 KB of keys with
//   wide stores. Only the codes written are binding: they are held to the word-sum writer
//   in tests/reference byte for byte.
// - The run-length stream is cut into a buffer first, a piece at a time: 6 KB after the
//   last 2 KB of the piece before, 8 KB in all where a picture of 0x90s makes 128 KB.
//   Sixteen pixels go in at once where none is 0x90 or begins four equal pixels, and a run
//   of 4 to 255 as one escape.
// - The jump along a longer string: where the strings lately made are long, the stream
//   goes through EncodeJumpingStretch, which records where in the stream each string it
//   makes stands and, by the code of each string of two bytes, the newest longer one that
//   begins with it. Once the current string has its second byte, the stream from its start
//   is compared 16 bytes at a time with that longer string, and on a match the walk goes
//   straight to its end: every prefix of a string in the table is in the table, so the
//   byte-by-byte walk would have got there. The choice between the two loops is made every
//   1,024 bytes; on random pictures and gradients, whose strings are short, the jumps are
//   not taken.
// - The loops copy their state (LiveEncoder) into a local whole, so that it stays in
//   registers, take two bytes a round, and store code bits four bytes at a time.
//
// MAP_NO_SSE2 builds the portable form of the 16-pixel tests, the 16-byte compares and the
// wide fills, 8 bytes at a time, which the tests build too. What each part is worth,
// measured by bench/instructions.sh, is told in bench/gains.md.

#include "picture_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codec/picture_writer_internal.h"
#include "common/check.h"
#include "common/little_endian.h"
#include "common/records.h"

namespace mapkit {

namespace {

// ---- Output ----

// Writes count bytes; a failed or short write is kept in the status.
void WriteChecked(EncoderState& state, const void* bytes, std::size_t count) {
  if (count == 0) return;
  const long put = StreamWrite(state.output, bytes, count);
  if (put < 0) {
    state.status = errno != 0 ? errno : EIO;
  } else if (static_cast<std::size_t>(put) != count) {
    state.status = EIO;
  }
}

void WriteLoad(EncoderState& state, std::size_t count) {
  WriteChecked(state, state.output_buffer.bytes.data(), count);
  state.chunk_bytes_written += static_cast<std::uint32_t>(count);
}

inline std::uint8_t* LoadEnd(EncoderState& state) {
  return state.output_buffer.bytes.data() + kOutputBufferSize;
}

void StoreByte(EncoderState& state, std::uint8_t byte) {
  LiveEncoder& e = state.live;
  *e.out++ = byte;
  if (e.out == LoadEnd(state)) {
    WriteLoad(state, kOutputBufferSize);
    e.out = state.output_buffer.bytes.data();
  }
}

// A full load goes to the file; the bytes stored past its end move to the buffer's start.
// Returns where the next byte goes.
[[gnu::noinline]] std::uint8_t* WriteFullLoad(EncoderState& state, const std::uint8_t* out) {
  WriteLoad(state, kOutputBufferSize);
  const auto past = static_cast<std::size_t>(out - LoadEnd(state));
  std::memcpy(state.output_buffer.bytes.data(), LoadEnd(state), past);
  return state.output_buffer.bytes.data() + past;
}

// Appends a code of the code width in force, least significant bit first. Four whole bytes
// go to the output buffer at once.
[[gnu::always_inline]] inline void PutCode(EncoderState& state, LiveEncoder& e,
                                           std::uint32_t code) {
  MAP_CHECK(code << kKeyPrefixShift < e.code_limit &&
            e.code_limit == (1u << e.code_width) << kKeyPrefixShift && e.bit_count < 32);
  e.bits |= std::uint64_t{code} << e.bit_count;
  e.bit_count += e.code_width;
  if (e.bit_count < 32) return;
  PutLittle32(e.out, static_cast<std::uint32_t>(e.bits));
  e.bits >>= 32;
  e.bit_count -= 32;
  e.out += 4;
  if (e.out >= LoadEnd(state)) e.out = WriteFullLoad(state, e.out);
}

// Stores the waiting bits, the last byte completed with 0 bits (a stream ending on a byte
// boundary gains none), and writes the rest of the output buffer.
void FlushCodes(EncoderState& state) {
  LiveEncoder& e = state.live;
  while (e.bit_count > 0) {
    StoreByte(state, static_cast<std::uint8_t>(e.bits));
    e.bits >>= 8;
    e.bit_count = e.bit_count > 8 ? e.bit_count - 8 : 0;
  }
  e.bits = 0;
  WriteLoad(state, static_cast<std::size_t>(e.out - state.output_buffer.bytes.data()));
  e.out = state.output_buffer.bytes.data();
}

template <std::size_t N>
void WriteRecord(EncoderState& state, std::array<std::uint8_t, N> bytes) {
  // The whole chunk goes out, so its length word says so, whatever length it was read with.
  PutLittle16(bytes.data() + 2, static_cast<std::uint16_t>(N - 4));
  WriteChecked(state, bytes.data(), bytes.size());
}

// ---- The string table ----

inline std::uint32_t KeyOf(std::uint32_t current, std::uint8_t byte) {
  return current | byte;
}

// The first slot a key is looked for in: the top bits of the key times about 0.618 of
// 2 ** 32 (multiplicative hashing).
inline std::size_t HomeSlot(std::uint32_t key) {
  constexpr unsigned kSlotBits = std::countr_zero(kTableSlots);
  return (key * 0x9E3779B1u) >> (32 - kSlotBits);
}

inline std::size_t NextSlot(std::size_t slot) {
  return (slot + 1) & (kTableSlots - 1);
}

// Sets every element of an array (a multiple of 128 bytes) to value, 16 bytes a store, or
// 8 in the portable form. The values the writer fills with are not one byte repeated, so
// no compiler turns the loop into a call of memset, whose byte-wise store counts a byte at
// a time in the instruction counts.
template <typename T, std::size_t N>
void FillArray(std::array<T, N>& array, T value) {
  static_assert(sizeof array % 128 == 0 && (sizeof(T) == 2 || sizeof(T) == 4));
#if MAP_CODEC_SSE2
  __m128i word;
  if constexpr (sizeof(T) == 2) {
    word = _mm_set1_epi16(static_cast<short>(value));
  } else {
    word = _mm_set1_epi32(static_cast<int>(value));
  }
  auto* at = reinterpret_cast<__m128i*>(array.data());
  for (std::size_t i = 0; i < sizeof array / sizeof word; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) _mm_storeu_si128(at + i + k, word);
  }
#else
  std::array<T, 8 / sizeof(T)> copies;
  copies.fill(value);
  std::uint64_t word;
  std::memcpy(&word, copies.data(), sizeof word);
  for (std::size_t i = 0; i < N; i += copies.size()) std::memcpy(&array[i], &word, sizeof word);
#endif
}

// The single bytes only: every slot empty and no longer strings known.
[[gnu::noinline]] void ResetStringTable(EncoderState& state) {
  FillArray(state.table.keys, kEmptyKey);
  FillArray(state.places.newest_longer, kNoLongerString);
}

inline void StartBlock(LiveEncoder& e) {
  e.code_width = kNarrowestCodeWidth;
  e.code_limit = (1u << kNarrowestCodeWidth) << kKeyPrefixShift;
  e.next_code = kFirstStringCode << kKeyPrefixShift;
}

// The tail of the LZW step when (current string, byte) is not in the table: the string goes
// into the empty slot the probe ended on, the current string's code is written, and the byte
// begins the next string. A block ends when its next code would not fit the widest code:
// the string 2,048 is added and the table reset at once, so that it is never used.
[[gnu::always_inline]] inline void AddString(EncoderState& state, LiveEncoder& e, std::size_t slot,
                                             std::uint32_t key) {
  MAP_CHECK(e.table->keys[slot] == kEmptyKey);
  MAP_CHECK(e.next_code <= (1u << kMaxCodeWidth) << kKeyPrefixShift);
  e.table->keys[slot] = key;
  e.table->currents[slot] = e.next_code;
  PutCode(state, e, e.current >> kKeyPrefixShift);
  e.current = (key & 0xFF) << kKeyPrefixShift;  // the string's last byte
  if ((e.next_code += 1u << kKeyPrefixShift) <= e.code_limit) return;
  e.code_limit <<= 1;
  if (++e.code_width > kMaxCodeWidth) {
    ResetStringTable(state);
    StartBlock(e);
  }
}

// The probe past the home slot and the one after it, for the few look-ups that need it: the
// first slot after slot that holds key or is empty.
[[gnu::noinline]] std::size_t ProbeOn(const StringTable& table, std::uint32_t key,
                                      std::size_t slot) {
  for (;;) {
    slot = NextSlot(slot);
    if (table.keys[slot] == key || table.keys[slot] == kEmptyKey) return slot;
  }
}

// The LZW step for one byte after the first: goes on with the longer string when (current
// string, byte) is in the table, else adds it and writes the current string's code. Returns
// whether a code was written.
[[gnu::always_inline]] inline bool StepString(EncoderState& state, LiveEncoder& e,
                                              std::uint8_t byte) {
  const std::uint32_t key = KeyOf(e.current, byte);
  std::size_t slot = HomeSlot(key);
  if (e.table->keys[slot] == key) {
    e.current = e.table->currents[slot];
    return false;
  }
  if (e.table->keys[slot] != kEmptyKey) {
    // The next slot, then the rest of the probe out of line.
    slot = NextSlot(slot);
    if (e.table->keys[slot] != key && e.table->keys[slot] != kEmptyKey) {
      slot = ProbeOn(*e.table, key, slot);
    }
    if (e.table->keys[slot] == key) {
      e.current = e.table->currents[slot];
      return false;
    }
  }
  AddString(state, e, slot, key);
  return true;
}

#if MAP_WRITER_FAST_LOOP

// ---- The run-length layer into the stream buffer ----

// Cuts pixels into run-length bytes a piece at a time; a run that does not fit the piece
// goes on in the next.
struct RunCutter {
  const std::uint8_t* pixels;
  std::uint32_t count;
  std::uint32_t at = 0;        // the next pixel not cut yet
  std::uint32_t run_left = 0;  // pixels of the run being coded that are not coded yet
  std::uint8_t run_value = 0;
  bool Done() const { return at == count && run_left == 0; }
};

// Pixels taken at once when none begins a run of four or is 0x90, and how many must be
// readable for the test.
#if MAP_CODEC_SSE2
inline constexpr std::uint32_t kPlainPixels = 16;
#else
inline constexpr std::uint32_t kPlainPixels = 8;
#endif
inline constexpr std::uint32_t kPlainLookahead = kPlainPixels + kShortestCodedRun - 1;

// How many of the kPlainPixels pixels from at on, counted from the first, are bytes of the
// stream as they stand: not 0x90 and not the start of four equal pixels (a run that began
// before at was cut at its start). kPlainLookahead pixels are readable; all kPlainPixels go
// to out, which has room for them.
inline std::uint32_t CopyPlainPixels(const std::uint8_t* at, std::uint8_t* out) {
#if MAP_CODEC_SSE2
  const auto load = [at](int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k));
  };
  const __m128i w = load(0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), w);
  const __m128i run_of_four =
      _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(w, load(1)), _mm_cmpeq_epi8(w, load(2))),
                    _mm_cmpeq_epi8(w, load(3)));
  const __m128i escape = _mm_cmpeq_epi8(w, _mm_set1_epi8(static_cast<char>(kRunEscape)));
  const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(run_of_four, escape)));
  return stops == 0 ? kPlainPixels : static_cast<std::uint32_t>(std::countr_zero(stops));
#else
  const auto load = [at](int k) { return LoadLittle64(at + k); };
  const std::uint64_t w = load(0);
  std::memcpy(out, at, sizeof w);
  const std::uint64_t stops =
      ZeroBytes((w ^ load(1)) | (w ^ load(2)) | (w ^ load(3))) | MatchingBytes(w, kRunEscape);
  return stops == 0 ? kPlainPixels : FirstMarkedByte(stops);
#endif
}

// The run-length bytes of what is left of the run being cut, as many as fit before out_end.
std::uint8_t* PutRunBytes(RunCutter& cutter, std::uint8_t* out, const std::uint8_t* out_end) {
  std::uint32_t left = cutter.run_left;
  const std::uint8_t value = cutter.run_value;
  if (value == kRunEscape) {
    // Eight pairs 90 00 at a time.
    static constexpr std::uint8_t kPairs[16] = {kRunEscape, 0, kRunEscape, 0, kRunEscape, 0,
                                                kRunEscape, 0, kRunEscape, 0, kRunEscape, 0,
                                                kRunEscape, 0, kRunEscape, 0};
    while (left >= 8 && out_end - out >= 16) {
      std::memcpy(out, kPairs, sizeof kPairs);
      out += 16;
      left -= 8;
    }
    while (left > 0 && out_end - out >= 2) {
      out[0] = kRunEscape;
      out[1] = 0x00;
      out += 2;
      --left;
    }
  } else {
    while (left >= kShortestCodedRun && out_end - out >= 3) {
      const std::uint32_t m = std::min(left, kLongestCodedRun);
      out[0] = value;
      out[1] = kRunEscape;
      out[2] = static_cast<std::uint8_t>(m);
      out += 3;
      left -= m;
    }
    if (left < kShortestCodedRun) {
      for (; left > 0 && out != out_end; --left) *out++ = value;
    }
  }
  cutter.run_left = left;
  return out;
}

// Run-length bytes from out on, up to out_end (at least kPlainPixels after out), until the
// pixels are all cut or the room is short. Returns the end of the bytes put.
std::uint8_t* CutPiece(RunCutter& cutter, std::uint8_t* out, const std::uint8_t* const out_end) {
  // A local copy, which the stores through out cannot be taken to change.
  RunCutter c = cutter;
  for (;;) {
    if (c.run_left != 0) {
      out = PutRunBytes(c, out, out_end);
      if (c.run_left != 0) break;
    }
    if (c.at == c.count || out_end - out < static_cast<long>(kPlainPixels)) break;
    // Plain pixels, kPlainPixels at a time while they last, there is room and the test can
    // read on.
    std::uint32_t plain = kPlainPixels;
    while (plain == kPlainPixels && out_end - out >= static_cast<long>(kPlainPixels) &&
           c.count - c.at >= kPlainLookahead) {
      plain = CopyPlainPixels(c.pixels + c.at, out);
      c.at += plain;
      out += plain;
    }
    // Out of room, which ends the piece above, or at a pixel that begins a run of four or
    // is 0x90, or too near the end for the test: then the run is measured.
    if (plain == kPlainPixels && c.count - c.at >= kPlainLookahead) continue;
    MAP_CHECK(c.at < c.count);
    const std::uint8_t value = c.pixels[c.at];
    const std::uint32_t run = RunLength(c.pixels + c.at, c.count - c.at);
    c.at += run;
    if (value != kRunEscape && run >= kShortestCodedRun && run <= kLongestCodedRun &&
        out_end - out >= 3) {
      // The common run: one escape of three bytes.
      out[0] = value;
      out[1] = kRunEscape;
      out[2] = static_cast<std::uint8_t>(run);
      out += 3;
    } else {
      c.run_value = value;
      c.run_left = run;
    }
  }
  MAP_CHECK(out <= out_end);
  cutter = c;
  return out;
}

// ---- The jump along a longer string ----

// The run-length stream as far as it is cut: bytes holds stream offsets base to end.
struct StreamWindow {
  const std::uint8_t* bytes;
  std::uint32_t base;
  std::uint32_t end;
  const std::uint8_t* At(std::uint32_t offset) const { return bytes + (offset - base); }
};

inline constexpr std::uint32_t kNoStart = ~std::uint32_t{0};

// The current string as a jumping stretch follows it.
struct FollowedString {
  // Its stream offset, when it began in a jumping stretch, else kNoStart (for which
  // offset == start + 1 never holds: the offset is at least 1).
  std::uint32_t start = kNoStart;
  std::uint32_t pair = 0;  // the code of its first two bytes, once it has them
};

// Whether the n bytes (n >= 3) from a and from b are the same, 16 at a time.
inline bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
  MAP_CHECK(n >= 3);
#if MAP_CODEC_SSE2
  const auto same16 = [](const std::uint8_t* x, const std::uint8_t* y) {
    const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
    const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(vx, vy)) == 0xFFFF;
  };
#else
  const auto same16 = [](const std::uint8_t* x, const std::uint8_t* y) {
    return ((LoadLittle64(x) ^ LoadLittle64(y)) | (LoadLittle64(x + 8) ^ LoadLittle64(y + 8))) == 0;
  };
#endif
  const auto same = [](const std::uint8_t* x, const std::uint8_t* y, auto word) {
    decltype(word) wx, wy;
    std::memcpy(&wx, x, sizeof wx);
    std::memcpy(&wy, y, sizeof wy);
    return wx == wy;
  };
  if (n >= 16) {
    // The last 16 bytes overlap the ones before when n is not a multiple of 16.
    for (std::uint32_t k = 0; k + 16 < n; k += 16) {
      if (!same16(a + k, b + k)) return false;
    }
    return same16(a + n - 16, b + n - 16);
  }
  if (n >= 8) return same(a, b, std::uint64_t{}) && same(a + n - 8, b + n - 8, std::uint64_t{});
  if (n >= 4) return same(a, b, std::uint32_t{}) && same(a + n - 4, b + n - 4, std::uint32_t{});
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Called when the current string has just been found with its second byte: when the newest
// longer string that begins with those two bytes matches the stream from the current
// string's start, the current string becomes that string, since the byte-by-byte walk would
// get there too (every prefix of a string in the table is in the table). Returns the offset
// of the current string's last byte.
[[gnu::always_inline]] inline std::uint32_t JumpAlongLonger(const StringPlaces& places,
                                                            LiveEncoder& e,
                                                            const StreamWindow& window,
                                                            std::uint32_t start,
                                                            std::uint32_t pair) {
  const std::uint32_t longer = places.newest_longer[pair];
  if (longer == kNoLongerString) return start + 1;
  const std::uint32_t from = places.start[longer];
  const std::uint32_t length = places.length[longer];
  MAP_CHECK(length > 2 && from + length <= start + 1 && start >= window.base);
  if (from < window.base || window.end - start < length ||
      !SameBytes(window.At(start), window.At(from), length)) {
    return start + 1;
  }
  e.current = longer << kKeyPrefixShift;
  return start + length - 1;
}

// The LZW steps for the stream bytes from offset to stop, recording where the strings they
// make stand and jumping along longer strings. Returns where it stopped: a jump may take it
// past stop, never past the window's end. current carries the string from call to call.
[[gnu::noinline]] std::uint32_t EncodeJumpingStretch(EncoderState& state, LiveEncoder& live,
                                                     const StreamWindow window,
                                                     std::uint32_t offset, std::uint32_t stop,
                                                     FollowedString& current) {
  LiveEncoder e = live;
  StringPlaces& places = state.places;
  std::uint32_t start = current.start;
  std::uint32_t pair = current.pair;
  for (; offset < stop; ++offset) {
    if (!StepString(state, e, *window.At(offset))) {
      if (offset == start + 1) {
        pair = e.current >> kKeyPrefixShift;
        offset = JumpAlongLonger(places, e, window, start, pair);
      }
      continue;
    }
    // The string that ends at offset was added as code next_code - 1, unless that code
    // ended the block.
    if (start != kNoStart && e.next_code != kFirstStringCode << kKeyPrefixShift) {
      const std::uint32_t code = (e.next_code >> kKeyPrefixShift) - 1;
      const std::uint32_t length = offset - start + 1;
      places.start[code] = start;
      places.length[code] = static_cast<std::uint16_t>(length);
      if (length > 2) places.newest_longer[pair] = static_cast<std::uint16_t>(code);
    }
    start = offset;
  }
  MAP_CHECK(offset <= window.end);
  current = FollowedString{start, pair};
  live = e;
  return offset;
}

// The LZW steps for the stream bytes from at to stop, one after another. Aligned to 64
// bytes: with the same instructions, its loop ran 16 random values a quarter slower where
// the rest of the file placed it 16 bytes past a 64-byte line (bench/map_bench).
[[gnu::noinline, gnu::aligned(64)]] void EncodePlainStretch(EncoderState& state, LiveEncoder& live,
                                                            const std::uint8_t* at,
                                                            const std::uint8_t* stop) {
  LiveEncoder e = live;
  // Counted up to 0 from below, two bytes a round, so that the count is the loop's one test.
  const std::uint8_t* const end = stop;
  auto i = -static_cast<std::ptrdiff_t>(stop - at);
  if (i % 2 != 0) StepString(state, e, end[i++]);
  for (; i != 0; i += 2) {
    StepString(state, e, end[i]);
    StepString(state, e, end[i + 1]);
  }
  live = e;
}

// How many stream bytes go one way before the choice is made again.
inline constexpr std::uint32_t kStretchStep = 1024;

// Both layers over the whole picture (count >= 1): the pixels are cut into the stream
// buffer a piece at a time, and the LZW layer takes each piece in stretches, jumping where
// the strings lately made are long.
void EncodePixels(EncoderState& state, const std::uint8_t* pixels, std::uint32_t count) {
  RunCutter cutter{pixels, count};
  std::uint8_t* const buffer = state.stream.bytes.data();
  constexpr std::uint32_t kCapacity = kStreamHistory + kStreamPiece;
  StreamWindow window{buffer, 0, 0};
  window.end = static_cast<std::uint32_t>(CutPiece(cutter, buffer, buffer + kCapacity) - buffer);
  EncodeByte(state, buffer[0]);
  std::uint32_t offset = 1;
  FollowedString current;
  // Whether the strings lately made are long (under one code per 8 bytes), so that the
  // jumps pay.
  bool long_strings = false;
  for (;;) {
    while (offset < window.end) {
      const std::uint32_t begin = offset;
      const std::uint32_t stop = std::min(window.end, offset + kStretchStep);
      const std::uint32_t codes_before = state.live.next_code;
      if (long_strings) {
        offset = EncodeJumpingStretch(state, state.live, window, offset, stop, current);
      } else {
        EncodePlainStretch(state, state.live, window.At(offset), window.At(stop));
        offset = stop;
        current = FollowedString{};
      }
      // A table reset on the way makes the difference wrap: times 8 it is still above any
      // stretch.
      const std::uint32_t codes_made = (state.live.next_code - codes_before) >> kKeyPrefixShift;
      long_strings = codes_made * 8 < offset - begin;
    }
    if (cutter.Done()) break;
    // The next piece, after the newest kStreamHistory bytes of this one.
    const std::uint32_t filled = window.end - window.base;
    const std::uint32_t keep = std::min(filled, kStreamHistory);
    std::memmove(buffer, buffer + (filled - keep), keep);
    window.base = window.end - keep;
    window.end += static_cast<std::uint32_t>(CutPiece(cutter, buffer + keep, buffer + kCapacity) -
                                             (buffer + keep));
    MAP_CHECK(window.end > window.base + keep && window.end - window.base <= kCapacity);
  }
}

#endif  // MAP_WRITER_FAST_LOOP

}  // namespace

void EncodeByte(EncoderState& state, std::uint8_t byte) {
  LiveEncoder& e = state.live;
  if (state.first_byte) {
    state.first_byte = false;
    e.current = std::uint32_t{byte} << kKeyPrefixShift;
    StoreByte(state, kMaxCodeWidth);
    ResetStringTable(state);
    StartBlock(e);
    return;
  }
  StepString(state, e, byte);
}

void BeginPicture(EncoderState& state, Stream output, const PictureState& picture) {
  state.output = output;
  state.live = LiveEncoder{};
  state.live.table = &state.table;
  state.status = 0;
  state.first_byte = true;
  state.chunk_bytes_written = 0;

  long long expected_position = 0;
  if (IsPresent(picture.e0)) {
    WriteRecord(state, SerializeRecord(picture.e0));
    expected_position += kE0RecordSize;
  }
  if (IsPresent(picture.m0)) {
    WriteRecord(state, SerializeRecord(picture.m0));
    expected_position += kM0RecordSize;
  }
  long long position = StreamPosition(state.output);
  if (position < 0) {
    state.status = errno != 0 ? errno : EIO;
    position = expected_position;
  }
  state.length_position = position + 2;

  OutputBuffer& buffer = state.output_buffer;
  buffer.bytes[0] = kPixelTagByte;
  buffer.bytes[1] = '0';
  PutLittle16(&buffer.bytes[2], 0);  // patched by FinishPicture
  PutLittle16(&buffer.bytes[4], picture.width);
  PutLittle16(&buffer.bytes[6], picture.height);
  state.live.out = buffer.bytes.data() + 8;
}

int FinishPicture(EncoderState& state) {
  if (!state.first_byte) PutCode(state, state.live, state.live.current >> kKeyPrefixShift);
  FlushCodes(state);
  state.live.table = nullptr;

  const long long chunk_start = state.length_position - 2;
  long long end = StreamPosition(state.output);
  if (end < 0) {
    state.status = errno != 0 ? errno : EIO;
    end = chunk_start + state.chunk_bytes_written;
  }
  // Bytes after the length word, kept to 16 bits.
  const auto length = static_cast<std::uint16_t>(end - state.length_position - 2);
  if (const int error = StreamSeek(state.output, state.length_position); error != 0) {
    state.status = error;
  }
  std::uint8_t word[2];
  PutLittle16(word, length);
  WriteChecked(state, word, sizeof word);
  return state.status;
}

int WritePictureStream(Stream output, const ImageBuffer& image, const PictureState& picture) {
  const std::uint32_t count = std::uint32_t{picture.width} * picture.height;
  if (count > kImageBufferSize) return EINVAL;
  // About 90 KB of stack, table and stream buffer included: the codec obtains no memory of
  // its own.
  EncoderState state;
  BeginPicture(state, output, picture);
#if MAP_WRITER_FAST_LOOP
  if (count != 0) {
    EncodePixels(state, image.bytes.data(), count);
  } else {
    // No pixels still make one run: count 1, value 0xFF.
    EncodeByte(state, 0xFF);
  }
#else
  CutRuns(image.bytes.data(), count, [&state](std::uint32_t run, std::uint8_t value) {
    EncodeRun(run, value, [&state](std::uint8_t byte) { EncodeByte(state, byte); });
  });
#endif
  return FinishPicture(state);
}

}  // namespace mapkit

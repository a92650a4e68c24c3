// The picture reader's fast loop and run-length pass: the accelerator that the plain path
// (picture_reader.cpp) hands the window to, under the contract stated with
// ExpandFixedCodes in picture_reader_parts.h. MAP_READER_FAST_LOOP=0 builds the reader
// without it.
#include "codec/picture_reader_parts.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if MAP_READER_FAST_LOOP

namespace mapkit {
namespace reader_parts {

namespace {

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
    const unsigned total = RunRepeats(n);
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
}  // namespace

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

namespace {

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
inline unsigned MostEscapesMayAdd(unsigned size) {
  return 254 * ((size + 1) / 2);
}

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

// The fast loop's control: what its stops look out for, a wider code (or the block's last
// code) and the limit. Far from both, a stop only tops the bit buffer up; near either, the
// loop holds back all but the bits of one code, so that it stops after every code and looks
// at both.
//
// Invariant, before every code (Check): the bits left and those held back fit the bit
// buffer; bits are held back only near a wider code or the limit; and far from both, the
// next number is below the code mask and write below the limit, so that the loop reads on
// to the next stop without looking.
struct LoopControl {
  // The limit less kBytesPerStop: from this write on, the limit may come before the next
  // stop. The loop appends strings while write is below the limit.
  int guard;
  unsigned watch_from;  // from this next number on, so may a wider code
  unsigned held_back;   // bits of the buffer not counted in bits_left

  void SetLimit(unsigned limit) {
    guard = static_cast<int>(limit) - static_cast<int>(kBytesPerStop);
  }

  unsigned Limit() const { return static_cast<unsigned>(guard + static_cast<int>(kBytesPerStop)); }

  bool LimitNear(unsigned write) const { return static_cast<int>(write) >= guard; }

  void WatchFrom(const LiveState& s) { watch_from = s.code_mask + 1 - kCodesPerStop; }

  bool Near(const LiveState& s) const { return s.next_number >= watch_from || LimitNear(s.write); }

  // Leaves in bits_left only the bits of one code (of none when that is 0), so that the loop
  // stops after it; the rest is held back until that stop.
  void HoldBackAllBut(LiveState& s, unsigned code_width) {
    const unsigned keep = code_width != 0 ? 2 * code_width - 1 : 0;
    if (s.bits_left <= keep) return;
    held_back += s.bits_left - keep;
    s.bits_left = keep;
  }

  // At a stop, and when the loop ends: the held-back bits count again.
  void GiveBack(LiveState& s) {
    s.bits_left += held_back;
    held_back = 0;
  }

  // LoweredLimit for the string just appended, which ends at write. Returns true when the
  // limit may now come before the next stop.
  bool LowerLimit(const std::uint8_t* string, unsigned size, unsigned write) {
    const unsigned most = MostEscapesMayAdd(size);
    if (guard > static_cast<int>(write + most)) {
      guard -= static_cast<int>(most);
      return false;
    }
    SetLimit(LoweredLimit(Limit(), string, size, write));
    return LimitNear(write);
  }

  // After a string the main path does not take (more than 16 bytes, or one with escapes,
  // which lower the limit), written at start: the limit may now come before the next stop.
  void WatchLimit(LiveState& s, const std::uint8_t* bytes, unsigned start, unsigned size,
                  unsigned length) {
    if ((length & kHoldsEscape) != 0) {
      if (LowerLimit(bytes + start, size, start + size)) HoldBackAllBut(s, s.code_width);
    } else if (LimitNear(start + size)) {
      HoldBackAllBut(s, s.code_width);
    }
  }

  // Before the loop: lowered for the escape from read to write (none when they are equal),
  // whose pair the next string completes.
  void LowerForWaiting(const std::uint8_t* bytes, unsigned read, unsigned write) {
    if (read != write) SetLimit(LoweredLimit(Limit(), bytes + read, 1, write));
  }

  // At a stop near a wider code or the limit: the held-back bits count again, and the codes
  // widen when the next number needs it, within the block (its last code goes through
  // ExpandNextCode, which ends it).
  [[gnu::always_inline]] void Widen(LiveState& s, unsigned max_code_width) {
    GiveBack(s);
    const bool block_over = WidenWhenFull(s, max_code_width);
    MAP_CHECK(!block_over);
    static_cast<void>(block_over);
    WatchFrom(s);
  }

  // The checks read the members only in the checked builds.
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  void Check(const LiveState& s) const {
    MAP_CHECK(s.bits_left + held_back <= 64);
    MAP_CHECK(held_back == 0 || Near(s));
    MAP_CHECK(Near(s) || (s.next_number < s.code_mask && s.write < Limit()));
    static_cast<void>(s);
  }
};

// Whether the next code is the block's last: ExpandNextCode reads that one, and the block
// ends after it.
inline bool AtLastCode(const LiveState& s, unsigned max_code_width) {
  return s.next_number == s.code_mask && s.code_width == max_code_width;
}

// A string fixed in the window that the loop's main path does not take: longer than 16 bytes,
// or holding an escape, copied from from to start; the limit comes down for it. Returns its
// size.
[[gnu::always_inline]] inline unsigned CopyLongOrEscapedString(Dictionary& dictionary,
                                                               std::uint8_t* bytes, LiveState& s,
                                                               LoopControl& control, unsigned from,
                                                               unsigned length, unsigned start) {
  MAP_CHECK(from != kNotInWindow);
  const unsigned size = StringLength(length);
  MAP_CHECK(from + size <= start && size <= kPendingStackSize);
  if (size <= kWindowOverCopy) {
    CopySixteen(bytes + from, bytes + start);
  } else {
    std::memcpy(bytes + start, bytes + from, size);
  }
  // The entry in the making ends with this string's first byte.
  if (bytes[from] == kRunEscape) dictionary.length[s.next_number] |= kHoldsEscape;
  control.WatchLimit(s, bytes, start, size, length);
  return size;
}

// The code of the entry in the making: the previous string, which ends at start, and its
// first byte, written last; the limit comes down for it. Returns its size.
[[gnu::always_inline]] inline unsigned CopyEntryInTheMaking(std::uint8_t* bytes, LiveState& s,
                                                            LoopControl& control, unsigned from,
                                                            unsigned length, unsigned start) {
  const unsigned size = StringLength(length);
  MAP_CHECK(from + size == start + 1);
  std::memcpy(bytes + start, bytes + from, size - 1);
  bytes[start + size - 1] = bytes[from];
  control.WatchLimit(s, bytes, start, size, length);
  return size;
}

// The fast loop's state back from the entry in the making, which the next code makes anew:
// until then it is not made (entry 256 may still lead to it, when it is the one that
// EndBlock forgot). Out of line, so that the loop need not keep what it stored there.
[[gnu::noinline]] void LeaveFastLoop(Dictionary& dictionary, const std::uint8_t* bytes, LiveState s,
                                     DecoderState& state) {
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
// The entry in the making holds the previous code and where its string begins: the loop
// keeps neither in a register, and takes them back from there when it leaves. Besides the
// code itself, the loop tests one thing a code: whether the bit buffer holds the next one.
// When it does not (a stop), it looks out (LoopControl); near a wider code or the limit, it
// starts with a stop. Each entry it makes is fixed, and its last byte, the next string's
// first, stands in the window: its suffix is left unwritten (SuffixOf). The code indexes
// the entries as a 64-bit value and is compared as a 32-bit one: GCC then widens neither it
// for the loads nor the next number for the test.
//
// The state is copied into a local whose address is never taken, so that the byte stores
// cannot alias it and it stays in registers. The stop and the set-up are written out here:
// GCC guesses the branches of an inline step on its own, without the loop, and with those
// guesses lays the loop out so that random pictures decode up to 8 % slower; the same
// main path placed elsewhere in its 64-byte lines does too (bench/gains.md).
}  // namespace

[[gnu::noinline, MAP_FAST_LOOP_CODEGEN]] void ExpandFixedCodes(PictureReader& reader,
                                                               unsigned count) {
  Dictionary& dictionary = reader.dictionary;
  std::uint8_t* const bytes = reader.window.bytes.data();
  if (!FastLoopMayStart(bytes, dictionary, reader.decoder)) return;
  const unsigned max_code_width = reader.decoder.max_code_width;
  LiveState s = reader.decoder.lzw;
  const unsigned waiting = s.write - reader.decoder.read;  // an escape, or nothing
  SlideWhenFull(reader, s);
  reader.decoder.read = s.write - waiting;  // where it was, unless the window slid
  LoopControl control{};
  control.SetLimit(std::min(s.write + count, kSlideAt + 1));
  control.LowerForWaiting(bytes, reader.decoder.read, s.write);
  control.WatchFrom(s);
  StartEntry(dictionary, s.next_number, s.previous_code,
             GrownLength(dictionary.length[s.previous_code], 0), s.previous_offset);
  if (control.Near(s)) control.HoldBackAllBut(s, 0);
  for (;;) {
    control.Check(s);
    if (s.bits_left < s.code_width) [[unlikely]] {
      if (control.Near(s)) {
        control.Widen(s, max_code_width);
        if (s.write >= control.Limit()) break;
        if (AtLastCode(s, max_code_width)) break;
        if (s.bits_left < s.code_width) TopUpBits(reader.input, s);
        if (control.Near(s)) control.HoldBackAllBut(s, s.code_width);
      } else {
        TopUpBits(reader.input, s);
      }
    }
    CheckFastLoopInvariants(dictionary, s, max_code_width);
    const std::size_t code = PeekCode(s);
    const unsigned start = s.write;
    unsigned length;  // as in the Dictionary, kHoldsEscape and all
    unsigned size;    // in bytes
    if (static_cast<unsigned>(code) < s.next_number) [[likely]] {
      length = dictionary.length[code];
      const unsigned from = dictionary.offset[code];
      size = length;
      if (length - 1 < kWindowOverCopy) [[likely]] {
        MAP_CHECK(from + size <= start);
        CopySixteen(bytes + from, bytes + start);
      } else {
        if (length == 0 || (length & kOutOfWindow) != 0) break;  // ExpandNextCode's
        size = CopyLongOrEscapedString(dictionary, bytes, s, control, from, length, start);
      }
    } else {
      if (static_cast<unsigned>(code) != s.next_number) break;  // a damaged stream
      length = dictionary.length[code];
      size = CopyEntryInTheMaking(bytes, s, control, dictionary.offset[code], length, start);
    }
    DropCode(s);
    s.write = start + size;
    ++s.next_number;  // counted; a wider code is seen to at the next stop
    StartEntry(dictionary, s.next_number, static_cast<unsigned>(code), length + 1,
               start);  // first to come
  }
  control.GiveBack(s);
  LeaveFastLoop(dictionary, bytes, s, reader.decoder);
}

}  // namespace reader_parts
}  // namespace mapkit

#endif  // MAP_READER_FAST_LOOP

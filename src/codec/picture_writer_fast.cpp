// The writer's fast loop: both layers at once over the whole picture, built of the plain
// path's LZW step (picture_writer_parts.h). The design is told at the top of
// picture_writer.cpp.

#include <algorithm>
#include <cstring>

#include "codec/picture_writer_internal.h"

#if MAP_WRITER_FAST_LOOP
#include "codec/picture_writer_parts.h"

namespace mapkit {
namespace writer_parts {

namespace {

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
  e.current = longer << kCodeShift;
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
  StringPlaces& places = state.space->places;
  std::uint32_t start = current.start;
  std::uint32_t pair = current.pair;
  for (; offset < stop; ++offset) {
    if (!StepString(state, e, *window.At(offset))) {
      if (offset == start + 1) {
        pair = e.current >> kCodeShift;
        offset = JumpAlongLonger(places, e, window, start, pair);
      }
      continue;
    }
    // The string that ends at offset was added as code next_code - 1, unless that code
    // ended the block.
    if (start != kNoStart && e.next_code != kFirstStringCode << kCodeShift) {
      const std::uint32_t code = (e.next_code >> kCodeShift) - 1;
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

}  // namespace

void EncodePixels(EncoderState& state, const std::uint8_t* pixels, std::uint32_t count) {
  RunCutter cutter{pixels, count};
  std::uint8_t* const buffer = state.space->stream.data();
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
      const std::uint32_t codes_made = (state.live.next_code - codes_before) >> kCodeShift;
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

}  // namespace writer_parts
}  // namespace mapkit

#endif  // MAP_WRITER_FAST_LOOP

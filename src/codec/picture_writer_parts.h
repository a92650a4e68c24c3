// The parts of the picture writer that its plain path (picture_writer.cpp) and its fast loop
// (picture_writer_fast.cpp) are both made of: the code output and the LZW step (StepString,
// AddString, PutCode). Only the writer's own files include it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/picture_writer_internal.h"
#include "common/check.h"
#include "common/little_endian.h"

namespace mapkit {
namespace writer_parts {

// ---- The code output ----

inline std::uint8_t* LoadEnd(EncoderState& state) {
  return state.output_buffer.bytes.data() + kOutputBufferSize;
}

// A full load goes to the file; the bytes stored past its end move to the buffer's start.
// Returns where the next byte goes.
std::uint8_t* WriteFullLoad(EncoderState& state, const std::uint8_t* out);

// Appends a code of the code width in force, least significant bit first. Four whole bytes
// go to the output buffer at once.
[[gnu::always_inline]] inline void PutCode(EncoderState& state, LiveEncoder& e,
                                           std::uint32_t code) {
  MAP_CHECK(code << kCodeShift < e.code_limit &&
            e.code_limit == (1u << e.code_width) << kCodeShift && e.bit_count < 32);
  e.bits |= std::uint64_t{code} << e.bit_count;
  e.bit_count += e.code_width;
  if (e.bit_count < 32) return;
  PutLittle32(e.out, static_cast<std::uint32_t>(e.bits));
  e.bits >>= 32;
  e.bit_count -= 32;
  e.out += 4;
  if (e.out >= LoadEnd(state)) e.out = WriteFullLoad(state, e.out);
}

// ---- The string table ----

// code << 8 | byte, from the code << kCodeShift the current string is kept as: one lea.
inline std::uint32_t KeyOf(std::uint32_t current, std::uint8_t byte) {
  return current * (1u << (kKeyPrefixShift - kCodeShift)) + byte;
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

// ProbeOn and ResetStringTable are out of line, and each file of the writer has its own copy
// (static), so that GCC knows which registers a call of them leaves alone: as functions of
// another file they cost 3 % more instructions in the coding loops, for the registers saved
// around each call.

// The probe past the home slot and the one after it, for the few look-ups that need it: the
// first slot after slot that holds key or is empty.
[[gnu::noinline]] static inline std::size_t ProbeOn(const StringTable& table, std::uint32_t key,
                                                    std::size_t slot) {
  for (;;) {
    slot = NextSlot(slot);
    if (table.keys[slot] == key || table.keys[slot] == kEmptyKey) return slot;
  }
}

// Sets every element of an array (a multiple of 128 bytes) to value, 16 bytes a store, or
// 8 in the portable form. The values the writer fills with are not one byte repeated, so
// no compiler turns the loop into a call of memset, whose byte-wise store counts a byte at
// a time in the instruction counts.
template <typename T, std::size_t N>
inline void FillArray(std::array<T, N>& array, T value) {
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
[[gnu::noinline]] static inline void ResetStringTable(EncoderState& state) {
  FillArray(state.table.keys, kEmptyKey);
  if (state.space != nullptr) FillArray(state.space->places.newest_longer, kNoLongerString);
}

inline void StartBlock(LiveEncoder& e) {
  e.code_width = kNarrowestCodeWidth;
  e.code_limit = (1u << kNarrowestCodeWidth) << kCodeShift;
  e.next_code = kFirstStringCode << kCodeShift;
}

// The tail of the LZW step when (current string, byte) is not in the table: the string goes
// into the empty slot the probe ended on, the current string's code is written, and the byte
// begins the next string (taken from byte, not from the key, so that the next key does not
// wait for this one). A block ends when its next code would not fit the widest code:
// the string 2,048 is added and the table reset at once, so that it is never used.
[[gnu::always_inline]] inline void AddString(EncoderState& state, LiveEncoder& e, std::size_t slot,
                                             std::uint32_t key, std::uint8_t byte) {
  MAP_CHECK(e.table->keys[slot] == kEmptyKey);
  MAP_CHECK(e.next_code <= (1u << kMaxCodeWidth) << kCodeShift);
  e.table->keys[slot] = key;
  e.table->codes[slot] = static_cast<std::uint16_t>(e.next_code);  // 2,048 is never read
  PutCode(state, e, e.current >> kCodeShift);
  e.current = std::uint32_t{byte} << kCodeShift;
  if ((e.next_code += 1u << kCodeShift) <= e.code_limit) return;
  e.code_limit <<= 1;
  if (++e.code_width > kMaxCodeWidth) {
    ResetStringTable(state);
    StartBlock(e);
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
    e.current = e.table->codes[slot];
    return false;
  }
  // Laid out for the empty slot: on random pictures, most bytes end a string.
  if (e.table->keys[slot] != kEmptyKey) [[unlikely]] {
    // The next slot, then the rest of the probe out of line.
    slot = NextSlot(slot);
    if (e.table->keys[slot] != key && e.table->keys[slot] != kEmptyKey) {
      slot = ProbeOn(*e.table, key, slot);
    }
    if (e.table->keys[slot] == key) {
      e.current = e.table->codes[slot];
      return false;
    }
  }
  AddString(state, e, slot, key, byte);
  return true;
}

#if MAP_WRITER_FAST_LOOP
// Both layers over the whole picture (count >= 1), in state.space: the pixels are cut into
// the stream buffer a piece at a time, and the LZW layer takes each piece in stretches,
// jumping where the strings lately made are long. The first byte goes through EncodeByte.
void EncodePixels(EncoderState& state, const std::uint8_t* pixels, std::uint32_t count);
#endif

}  // namespace writer_parts
}  // namespace mapkit

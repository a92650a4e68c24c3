// The looks both codecs take over 8 or 16 bytes at once: one switch between SSE2 and the
// portable form over 64-bit words, and the word primitives of the portable form. Words are
// loaded little-endian, so that the first byte in memory is the lowest and countr_zero
// finds it, on any machine.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// MAP_NO_SSE2 builds the portable form on a machine that has SSE2, so that the tests can
// hold both forms to the same results.
#if defined(__SSE2__) && !defined(MAP_NO_SSE2)
#define MAP_CODEC_SSE2 1
#include <emmintrin.h>
#else
#define MAP_CODEC_SSE2 0
#endif

namespace mapkit {

// The 8 bytes from at as a little-endian word. Inlined always, as the reader's bit top-up
// is: the fast loop otherwise keeps fewer of its values in registers.
[[gnu::always_inline]] inline std::uint64_t LoadLittle64(const std::uint8_t* at) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, at, sizeof word);
  } else {
    for (int i = 7; i >= 0; --i) word = word << 8 | at[i];
  }
  return word;
}

// The top bit of every byte of word that is 0, and no other bit: exact, no borrow runs from
// byte to byte.
inline std::uint64_t ZeroBytes(std::uint64_t word) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// The same for the bytes of word that are b.
inline std::uint64_t MatchingBytes(std::uint64_t word, std::uint8_t b) {
  return ZeroBytes(word ^ (b * std::uint64_t{0x0101010101010101}));
}

// Where the first marked byte of a ZeroBytes or MatchingBytes result stands (0 to 7); 8
// when none is.
inline unsigned FirstMarkedByte(std::uint64_t marks) {
  return static_cast<unsigned>(std::countr_zero(marks)) / 8;
}

}  // namespace mapkit

// Multi-byte fields of every file format here are little-endian.
#pragma once

#include <cstdint>

namespace mapkit {

// Shifting by value, not copying memory, gives the same bytes on every host: 0x3045 is stored as
// 0x45, 0x30.
inline void PutLittle16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void PutLittle32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

inline std::uint16_t GetLittle16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

inline std::uint32_t GetLittle32(const std::uint8_t* at) {
  // Each byte is widened before its shift; as an int, 0x80 << 24 would reach the sign bit.
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

}  // namespace mapkit

// In-memory images of the E0 and M0 chunks. A length of 0 marks a record as absent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mapkit {

// Tag words: the first tag character is the low byte.
inline constexpr std::uint16_t kTagE0 = 0x3045;
inline constexpr std::uint16_t kTagM0 = 0x304D;

inline constexpr std::uint16_t kE0ContentSize = 258;
inline constexpr std::uint16_t kM0ContentSize = 770;
inline constexpr std::uint16_t kE0RecordSize = 4 + kE0ContentSize;  // 262
inline constexpr std::uint16_t kM0RecordSize = 4 + kM0ContentSize;  // 774
inline constexpr int kPaletteEntries = 256;

struct E0Record {
  std::uint16_t tag = 0;
  std::uint16_t length = 0;
  std::array<std::uint8_t, kE0ContentSize> content{};
};

struct M0Record {
  std::uint16_t tag = kTagM0;
  std::uint16_t length = 0;
  std::uint8_t first_index = 0;
  std::uint8_t last_index = 255;
  // 256 triples of 6-bit red, green, blue; entry i starts at 3 * i.
  std::array<std::uint8_t, std::size_t{3} * kPaletteEntries> palette{};
};

inline bool IsPresent(const E0Record& record) {
  return record.length != 0;
}
inline bool IsPresent(const M0Record& record) {
  return record.length != 0;
}

// Content byte i (0-based, after the length word) of a chunk, as the record holds it.
void SetContentByte(E0Record& record, std::uint16_t index, std::uint8_t value);
void SetContentByte(M0Record& record, std::uint16_t index, std::uint8_t value);

// The whole record as it goes to a file: tag, length word, content, little-endian.
std::array<std::uint8_t, kE0RecordSize> SerializeRecord(const E0Record& record);
std::array<std::uint8_t, kM0RecordSize> SerializeRecord(const M0Record& record);

// The M0 record at the start of a run: tag "M0", absent, indexes 0..255, built-in palette.
M0Record InitialM0Record();

}  // namespace mapkit

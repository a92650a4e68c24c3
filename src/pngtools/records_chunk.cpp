#include "pngtools/records_chunk.h"

#include <zlib.h>

#include <cstring>

namespace pngtools {

namespace {

constexpr std::size_t kE0At = 2;
constexpr std::size_t kM0LengthAt = kE0At + sizeof(mapkit_picture::e0);
constexpr std::size_t kM0At = kM0LengthAt + 2;
static_assert(kM0At + sizeof(mapkit_picture::m0) == kRecordsChunkSize);

void PutWord(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFFU);
  at[1] = static_cast<std::uint8_t>(value >> 8U);
}

std::uint16_t Word(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8U);
}

std::uint32_t BigEndian32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24U | static_cast<std::uint32_t>(at[1]) << 16U |
         static_cast<std::uint32_t>(at[2]) << 8U | at[3];
}

}  // namespace

void WriteRecordsChunk(const mapkit_picture& picture, std::uint8_t* chunk) {
  PutWord(chunk, picture.e0_length);
  std::memcpy(chunk + kE0At, picture.e0, sizeof picture.e0);
  PutWord(chunk + kM0LengthAt, picture.m0_length);
  std::memcpy(chunk + kM0At, picture.m0, sizeof picture.m0);
}

bool ReadRecordsChunk(const std::uint8_t* chunk, std::size_t size, mapkit_picture& picture) {
  if (size != kRecordsChunkSize) return false;
  picture.e0_length = Word(chunk);
  std::memcpy(picture.e0, chunk + kE0At, sizeof picture.e0);
  picture.m0_length = Word(chunk + kM0LengthAt);
  std::memcpy(picture.m0, chunk + kM0At, sizeof picture.m0);
  return true;
}

bool HoldsDamagedRecordsChunk(const std::uint8_t* png, std::size_t size) {
  // After the signature: length, type, data and CRC, chunk after chunk.
  for (std::size_t at = 8; at + 12 <= size;) {
    const std::uint32_t length = BigEndian32(png + at);
    if (length > size - at - 12) return false;
    const std::uint8_t* type = png + at + 4;
    if (std::memcmp(type, kRecordsChunkName, 4) == 0) {
      const uLong crc = crc32(0L, type, 4 + length);
      return crc != BigEndian32(type + 4 + length);
    }
    if (std::memcmp(type, "IEND", 4) == 0) return false;
    at += 12 + std::size_t{length};
  }
  return false;
}

}  // namespace pngtools

#include "pngtools/records_chunk.h"

#include <zlib.h>

#include <cstring>

#include "common/palette.h"

namespace pngtools {

namespace {

constexpr std::size_t kE0At = 2;
constexpr std::size_t kM0LengthAt = kE0At + sizeof(mapkit_picture::e0);
constexpr std::size_t kM0At = kM0LengthAt + 2;
static_assert(kM0At + sizeof(mapkit_picture::m0) == kRecordsSize);

constexpr std::uint8_t kSecondForm = 2;
constexpr std::size_t kCrcAt = 1;
constexpr std::size_t kStreamAt = 5;

void PutWord(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFFU);
  at[1] = static_cast<std::uint8_t>(value >> 8U);
}

std::uint16_t Word(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8U);
}

void PutRecords(const mapkit_picture& picture, std::uint8_t* records) {
  PutWord(records, picture.e0_length);
  std::memcpy(records + kE0At, picture.e0, sizeof picture.e0);
  PutWord(records + kM0LengthAt, picture.m0_length);
  std::memcpy(records + kM0At, picture.m0, sizeof picture.m0);
}

void TakeRecords(const std::uint8_t* records, mapkit_picture& picture) {
  picture.e0_length = Word(records);
  std::memcpy(picture.e0, records + kE0At, sizeof picture.e0);
  picture.m0_length = Word(records + kM0LengthAt);
  std::memcpy(picture.m0, records + kM0At, sizeof picture.m0);
}

std::uint32_t PlteCrc(PlteEntries plte) {
  uLong crc = crc32(0, nullptr, 0);
  for (unsigned i = 0; i < plte.count; ++i) {
    const Bytef entry[3] = {plte.colour[i].red, plte.colour[i].green, plte.colour[i].blue};
    crc = crc32(crc, entry, 3);
  }
  return static_cast<std::uint32_t>(crc);
}

// XORs the M0 colours of records with what the file shows of them (see the header); the
// M0 length word and the first and last index must already be in place. Its own inverse.
void XorShownColours(PlteEntries plte, std::uint8_t* records) {
  std::uint8_t* m0 = records + kM0At;
  const bool absent = Word(records + kM0LengthAt) == 0;
  const std::array<std::uint8_t, 768> built_in = mapkit::BuiltInPalette();
  for (unsigned i = 0; i < 256; ++i) {
    std::uint8_t* triple = m0 + 2 + 3 * i;
    if (i < plte.count && i >= m0[0] && i <= m0[1]) {
      const Rgb shown = plte.colour[i];
      triple[0] ^= static_cast<std::uint8_t>(shown.red >> 2U);
      triple[1] ^= static_cast<std::uint8_t>(shown.green >> 2U);
      triple[2] ^= static_cast<std::uint8_t>(shown.blue >> 2U);
    } else if (absent) {
      for (unsigned c = 0; c < 3; ++c) triple[c] ^= built_in[3 * i + c];
    }
  }
}

void PutBigEndian(std::uint8_t* at, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24U - 8U * i));
}

std::uint32_t BigEndian(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24U | std::uint32_t{at[1]} << 16U | std::uint32_t{at[2]} << 8U |
         at[3];
}

}  // namespace

void WriteRecordsChunk(const mapkit_picture& picture, PlteEntries plte, RecordsChunk& chunk) {
  std::array<std::uint8_t, kRecordsSize> records{};
  PutRecords(picture, records.data());
  XorShownColours(plte, records.data());
  chunk.bytes[0] = kSecondForm;
  PutBigEndian(chunk.bytes.data() + kCrcAt, PlteCrc(plte));
  // A stream that made the chunk as long as the first form would read as that form: then
  // the records go into the stream as they are (level 0), which is longer.
  for (const int level : {Z_BEST_COMPRESSION, Z_NO_COMPRESSION}) {
    uLongf size = chunk.bytes.size() - kStreamAt;
    compress2(chunk.bytes.data() + kStreamAt, &size, records.data(), records.size(), level);
    chunk.size = kStreamAt + size;
    if (chunk.size != kRecordsSize) break;
  }
}

RecordsRead ReadRecordsChunk(const std::uint8_t* chunk, std::size_t size, PlteEntries plte,
                             mapkit_picture& picture) {
  if (size == kRecordsSize) {
    TakeRecords(chunk, picture);
    return RecordsRead::kRead;
  }
  if (size <= kStreamAt || chunk[0] != kSecondForm) return RecordsRead::kDamaged;
  std::array<std::uint8_t, kRecordsSize> records{};
  uLongf records_size = records.size();
  uLong stream_size = size - kStreamAt;
  if (uncompress2(records.data(), &records_size, chunk + kStreamAt, &stream_size) != Z_OK ||
      records_size != records.size() || stream_size != size - kStreamAt) {
    return RecordsRead::kDamaged;
  }
  XorShownColours(plte, records.data());
  TakeRecords(records.data(), picture);
  return BigEndian(chunk + kCrcAt) == PlteCrc(plte) ? RecordsRead::kRead
                                                    : RecordsRead::kPlteChanged;
}

}  // namespace pngtools

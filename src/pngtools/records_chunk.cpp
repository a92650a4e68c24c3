#include "pngtools/records_chunk.h"

// zlib's inputs as pointers to const.
#define ZLIB_CONST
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

// Built from single bytes, so the machine's byte order does not matter: 02 01 reads as 0x0102.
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
    const std::size_t at = 2 + std::size_t{3} * i;
    std::array<std::uint8_t, 3> known{};
    if (i < plte.count && i >= m0[0] && i <= m0[1]) {
      const Rgb shown = plte.colour[i];
      known = {static_cast<std::uint8_t>(shown.red >> 2U),
               static_cast<std::uint8_t>(shown.green >> 2U),
               static_cast<std::uint8_t>(shown.blue >> 2U)};
    } else if (absent) {
      known = {built_in[at - 2], built_in[at - 1], built_in[at]};
    }
    for (unsigned c = 0; c < 3; ++c) m0[at + c] ^= known[c];
  }
}

// The records as a raw deflate stream (the chunk's CRC already guards them) into
// out[0..*size); a window of 2 KiB holds them whole. False when they do not fit.
bool Deflate(const std::uint8_t* records, int level, std::uint8_t* out, std::size_t& size) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -11, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  stream.next_in = records;
  stream.avail_in = kRecordsSize;
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(size);
  const int status = deflate(&stream, Z_FINISH);
  size = stream.total_out;
  deflateEnd(&stream);
  return status == Z_STREAM_END;
}

// The stream of data[0..size) into records, which it must fill exactly, to its last byte.
bool Inflate(const std::uint8_t* data, std::size_t size, std::uint8_t* records) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return false;
  stream.next_in = data;
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = records;
  stream.avail_out = kRecordsSize;
  const int status = inflate(&stream, Z_FINISH);
  const bool whole = status == Z_STREAM_END && stream.avail_out == 0 && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole;
}

void PutBigEndian(std::uint8_t* at, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24U - 8U * i));
}

std::uint32_t BigEndian(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24U | std::uint32_t{at[1]} << 16U | std::uint32_t{at[2]} << 8U |
         at[3];
}

}  // namespace

bool WriteRecordsChunk(const mapkit_picture& picture, PlteEntries plte, RecordsChunk& chunk) {
  std::array<std::uint8_t, kRecordsSize> records{};
  PutRecords(picture, records.data());
  XorShownColours(plte, records.data());
  chunk.bytes[0] = kSecondForm;
  PutBigEndian(chunk.bytes.data() + kCrcAt, PlteCrc(plte));
  // A stream that made the chunk as long as the first form would read as that form: then
  // the records go into the stream as they are (level 0), which is longer.
  for (const int level : {Z_BEST_COMPRESSION, Z_NO_COMPRESSION}) {
    std::size_t size = chunk.bytes.size() - kStreamAt;
    if (!Deflate(records.data(), level, chunk.bytes.data() + kStreamAt, size)) return false;
    chunk.size = kStreamAt + size;
    if (chunk.size != kRecordsSize) break;
  }
  return true;
}

RecordsRead ReadRecordsChunk(const std::uint8_t* chunk, std::size_t size, PlteEntries plte,
                             mapkit_picture& picture) {
  if (size == kRecordsSize) {
    TakeRecords(chunk, picture);
    return RecordsRead::kRead;
  }
  if (size <= kStreamAt || chunk[0] != kSecondForm) return RecordsRead::kDamaged;
  std::array<std::uint8_t, kRecordsSize> records{};
  if (!Inflate(chunk + kStreamAt, size - kStreamAt, records.data())) return RecordsRead::kDamaged;
  XorShownColours(plte, records.data());
  TakeRecords(records.data(), picture);
  return BigEndian(chunk + kCrcAt) == PlteCrc(plte) ? RecordsRead::kRead
                                                    : RecordsRead::kPlteChanged;
}

bool HoldsDamagedRecordsChunk(const std::uint8_t* png, std::size_t size) {
  // After the signature: length, type, data and CRC, chunk after chunk.
  for (std::size_t at = 8; at + 12 <= size;) {
    const std::uint32_t length = BigEndian(png + at);
    if (length > size - at - 12) return false;
    const std::uint8_t* type = png + at + 4;
    if (std::memcmp(type, kRecordsChunkName, 4) == 0) {
      const uLong crc = crc32(0L, type, 4 + length);
      return crc != BigEndian(type + 4 + length);
    }
    if (std::memcmp(type, "IEND", 4) == 0) return false;
    at += 12 + std::size_t{length};
  }
  return false;
}

}  // namespace pngtools

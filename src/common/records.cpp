/*
 * Moves chunk records between their in-memory form and flat file bytes: the setters place one
 * content byte by its offset, and the serializers lay out tag, length and content in a fixed-size
 * array. The length word is copied as it stands and does not change how many bytes come out.
 */
#include "records.h"

#include "little_endian.h"
#include "palette.h"

namespace mapkit {

namespace {

template <std::size_t N>
void PutHeader(std::array<std::uint8_t, N>& out, std::uint16_t tag, std::uint16_t length) {
  PutLittle16(out.data(), tag);
  PutLittle16(out.data() + 2, length);
}

}  // namespace

void SetContentByte(E0Record& record, std::uint16_t index, std::uint8_t value) {
  if (index < kE0ContentSize) record.content[index] = value;
}

void SetContentByte(M0Record& record, std::uint16_t index, std::uint8_t value) {
  if (index == 0) {
    record.first_index = value;
  } else if (index == 1) {
    record.last_index = value;
  } else if (index < kM0ContentSize) {
    // Content offset 2 is palette byte 0 and 769 is byte 767; higher offsets are dropped.
    record.palette[index - 2] = value;
  }
}

std::array<std::uint8_t, kE0RecordSize> SerializeRecord(const E0Record& record) {
  std::array<std::uint8_t, kE0RecordSize> out{};
  PutHeader(out, record.tag, record.length);
  for (std::size_t i = 0; i < record.content.size(); ++i) out[4 + i] = record.content[i];
  return out;
}

std::array<std::uint8_t, kM0RecordSize> SerializeRecord(const M0Record& record) {
  std::array<std::uint8_t, kM0RecordSize> out{};
  PutHeader(out, record.tag, record.length);
  out[4] = record.first_index;
  out[5] = record.last_index;
  for (std::size_t i = 0; i < record.palette.size(); ++i) out[6 + i] = record.palette[i];
  return out;
}

M0Record InitialM0Record() {
  M0Record record;
  // The member defaults set everything else, including the length of 0.
  record.palette = BuiltInPalette();
  return record;
}

}  // namespace mapkit

/*
 * Turns a picture into a whole MAP file in memory. WritePicture has BeginFile put down the records
 * and the pixel header, feeds the bytes of the run-length stream to EncodeByte and has FinishFile
 * flush the rest and fill in the length. EncodeByte lengthens the current string while FindString
 * knows it; otherwise it stores the longer string, sends the known one's code through PutCode and
 * starts over from the last byte. One WordSumWriter carries the state between these calls, so
 * BeginFile must come first and FinishFile last.
 */
#include "reference/word_sum_writer.h"

#include <memory>

#include "common/records.h"

namespace mapkit::reference {

namespace {

void PutWord(std::vector<std::uint8_t>& file, std::uint16_t word) {
  file.push_back(static_cast<std::uint8_t>(word));
  file.push_back(static_cast<std::uint8_t>(word >> 8));
}

// Takes the array by value, so setting the length leaves the caller's record alone. The 4 bytes
// not counted are the tag and the length word.
template <std::size_t N>
void PutRecord(std::vector<std::uint8_t>& file, std::array<std::uint8_t, N> bytes) {
  // The whole chunk goes out, so its length word says so.
  bytes[2] = static_cast<std::uint8_t>(N - 4);
  bytes[3] = static_cast<std::uint8_t>((N - 4) >> 8);
  file.insert(file.end(), bytes.begin(), bytes.end());
}

// At most 7 bits wait here from the code before. Code 0x141 in 9 bits on an empty buffer stores
// 0x41 and leaves a single 1 bit.
void PutCode(WordSumWriter& writer, std::uint16_t code) {
  writer.bits |= std::uint32_t{code} << writer.bit_count;
  writer.bit_count += writer.code_width;
  while (writer.bit_count >= 8) {
    writer.file.push_back(static_cast<std::uint8_t>(writer.bits));
    writer.bits >>= 8;
    writer.bit_count -= 8;
  }
}

}  // namespace

void ResetTable(WordSumWriter& writer) {
  // Each single byte sits in the slot of its own value; EncodeByte counts on that when it uses a
  // byte as current_slot.
  for (std::uint16_t b = 0; b < kSingleByteCodes; ++b) {
    writer.table[b] = StringSlot{b, kNoPrefixSlot, b};
  }
  for (std::size_t i = kSingleByteCodes; i < kStringTableSlots; ++i) {
    writer.table[i] = StringSlot{kEmptySlot, kEmptySlot, kEmptySlot};
  }
  writer.code_width = kNarrowestCodeWidth;
  writer.next_code = kFirstStringCode;
}

WordSumLookup FindString(WordSumWriter& writer, std::uint8_t byte, std::uint16_t prefix) {
  // The 16-bit little-endian words of the current string (an odd last byte with a high byte
  // of 0), summed; first slot and probe step from the sum's low 15 bits.
  const std::uint16_t n = writer.length;
  writer.current[n] = 0;
  std::uint16_t sum = 0;
  for (std::uint16_t offset = 0; offset < n; offset += 2) {
    sum = static_cast<std::uint16_t>(sum + (writer.current[offset] | writer.current[offset + 1] << 8));
  }
  std::uint16_t h = sum & 0x7FFF;
  // Strings of zero bytes sum to 0, so their length places them: two such bytes give h = 74, slot
  // 74 and step 4015.
  if (h == 0) h = static_cast<std::uint16_t>((37u * n) % 32768u);
  std::uint16_t slot = h % kStringTableSlots;
  // Between 1 and 4,089, so never 0 or a multiple of the prime slot count.
  const auto step = static_cast<std::uint16_t>(4089 - h % 4089);
  // The probe passes every slot before it comes back to one, and under half of them are
  // ever taken, so it always reaches an empty slot.
  for (;;) {
    const StringSlot& s = writer.table[slot];
    if (s.byte == kEmptySlot) return {false, slot};
    if (s.byte == byte && s.prefix == prefix) return {true, slot};
    slot = static_cast<std::uint16_t>((slot + step) % kStringTableSlots);
  }
}

void BeginFile(WordSumWriter& writer, const PictureState& picture) {
  writer.file.clear();
  if (IsPresent(picture.e0)) PutRecord(writer.file, SerializeRecord(picture.e0));
  if (IsPresent(picture.m0)) PutRecord(writer.file, SerializeRecord(picture.m0));
  writer.file.push_back(kPixelTagByte);
  writer.file.push_back('0');
  writer.length_word = writer.file.size();
  PutWord(writer.file, 0);
  PutWord(writer.file, picture.width);
  PutWord(writer.file, picture.height);
  writer.first_byte = true;
  writer.bits = 0;
  writer.bit_count = 0;
}

void EncodeByte(WordSumWriter& writer, std::uint8_t byte) {
  if (writer.first_byte) {
    writer.first_byte = false;
    writer.current[0] = byte;
    writer.length = 1;
    writer.current_slot = byte;
    writer.file.push_back(kMaxCodeWidth);
    ResetTable(writer);
    return;
  }
  writer.current[writer.length++] = byte;
  const WordSumLookup lookup = FindString(writer, byte, writer.current_slot);
  if (lookup.found) {
    writer.current_slot = lookup.slot;
    return;
  }
  const std::uint16_t prefix = writer.current_slot;
  writer.current[0] = byte;
  writer.length = 1;
  writer.current_slot = byte;
  writer.table[lookup.slot] = StringSlot{byte, prefix, writer.next_code};
  ++writer.next_code;
  // Goes out at the width in force before this string was added, so it must precede the growth or
  // reset below.
  PutCode(writer, writer.table[prefix].code);
  // At 9 bits this holds when next_code reaches 513: code 512 was just given out and does not fit
  // 9 bits.
  if (writer.next_code > (1u << writer.code_width)) {
    // Code 1,792 of a block has just been written: the block ends here.
    if (++writer.code_width > kMaxCodeWidth) ResetTable(writer);
  }
}

const std::vector<std::uint8_t>& FinishFile(WordSumWriter& writer) {
  // Without a byte there is no string to send, and the chunk ends after its height.
  if (!writer.first_byte) PutCode(writer, writer.table[writer.current_slot].code);
  if (writer.bit_count > 0) writer.file.push_back(static_cast<std::uint8_t>(writer.bits));
  writer.bits = 0;
  writer.bit_count = 0;
  // Bytes after the length word, kept to 16 bits.
  const auto length = static_cast<std::uint16_t>(writer.file.size() - writer.length_word - 2);
  writer.file[writer.length_word] = static_cast<std::uint8_t>(length);
  writer.file[writer.length_word + 1] = static_cast<std::uint8_t>(length >> 8);
  return writer.file;
}

std::vector<std::uint8_t> WritePicture(const ImageBuffer& image, const PictureState& picture) {
  auto writer = std::make_unique<WordSumWriter>();
  BeginFile(*writer, picture);
  const std::uint32_t count = std::uint32_t{picture.width} * picture.height;
  CutRuns(image.bytes.data(), count, [&writer](std::uint32_t run, std::uint8_t value) {
    EncodeRun(run, value, [&writer](std::uint8_t byte) { EncodeByte(*writer, byte); });
  });
  return FinishFile(*writer);
}

}  // namespace mapkit::reference

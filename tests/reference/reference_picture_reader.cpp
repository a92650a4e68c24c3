#include "reference/reference_picture_reader.h"

#include <algorithm>
#include <cstring>

#include "codec/map_format.h"

namespace mapkit::reference {

namespace {

// Bytes past the end of the input are read as 0x00.
void RefillFromMemory(InputBuffer& input) {
  input.bytes.fill(0);
  input.position = 0;
  // At the end of the data the block stays all zero, so a stream cut short decodes on instead of
  // failing.
  if (input.memory_offset >= input.memory_size) return;
  const std::size_t count = std::min(kInputBlockSize, input.memory_size - input.memory_offset);
  std::memcpy(input.bytes.data(), input.memory + input.memory_offset, count);
  input.memory_offset += count;
}

// Words are low byte first. The position moves in twos from 0, so with an even block size a word
// does not straddle two blocks.
std::uint16_t FetchWord(InputBuffer& input) {
  if (input.position >= kInputBlockSize) input.refill(input);
  const std::uint16_t word = static_cast<std::uint16_t>(input.bytes[input.position] |
                                                        input.bytes[input.position + 1] << 8);
  input.position += 2;
  return word;
}

template <typename Record>
void ReadChunkContent(InputBuffer& input, Record& record, std::uint16_t tag) {
  record.tag = tag;
  record.length = FetchWord(input);
  // Words beyond the record are read past; the next chunk starts after them.
  const std::uint16_t words = record.length / 2;
  for (std::uint16_t i = 0; i < words; ++i) {
    const std::uint16_t word = FetchWord(input);
    SetContentByte(record, static_cast<std::uint16_t>(2 * i), static_cast<std::uint8_t>(word));
    SetContentByte(record, static_cast<std::uint16_t>(2 * i + 1),
                   static_cast<std::uint8_t>(word >> 8));
  }
}

// Returns true when a pixel chunk header was read.
bool ReadChunks(ReferenceReader& reader, PictureState& picture) {
  InputBuffer& input = reader.input;
  for (;;) {
    const std::uint16_t tag = FetchWord(input);
    // The low byte alone marks a pixel chunk; bit 0 of the high byte selects packing, so '0'
    // (0x30) gives 0 and '1' (0x31) gives 1.
    if ((tag & 0xFF) == kPixelTagByte) {
      reader.decoder.nibble_flag = static_cast<std::uint8_t>((tag >> 8) & 1);
      (void)FetchWord(input);  // the chunk length
      reader.header_width = FetchWord(input);
      reader.header_height = FetchWord(input);
      picture.width = reader.header_width;
      picture.height = reader.header_height;
      return true;
    }
    if (tag == kTagM0) {
      ReadChunkContent(input, picture.m0, tag);
    } else if (tag == kTagE0) {
      ReadChunkContent(input, picture.e0, tag);
    } else {
      // The records read so far are kept, and the caller reports kRead with a 0 x 0 picture.
      return false;
    }
  }
}

void ResetDictionary(ReferenceReader& reader) {
  DecoderState& decoder = reader.decoder;
  decoder.code_width = 9;
  decoder.code_mask = 0x1FF;
  decoder.next_number = 256;
  // Suffixes from 256 up keep their old values, and the previous code is left alone: the first
  // code of a new block still makes entry 256 from it.
  reader.dictionary.prefix.fill(kNoPrefix);
  for (std::size_t i = 0; i < 256; ++i) reader.dictionary.suffix[i] = static_cast<std::uint8_t>(i);
}

void StartPixelStream(ReferenceReader& reader, const PictureState& picture) {
  if (picture.width == 0 && picture.height == 0) return;
  DecoderState& decoder = reader.decoder;
  decoder.run_count = 0;
  decoder.run_byte = 0;
  reader.pending.size = 0;
  // The low byte is the widest code allowed; the high byte already holds the first 8 bits of
  // codes, hence 8 bits left.
  const std::uint16_t word = FetchWord(reader.input);
  decoder.max_code_width = std::min<std::uint8_t>(static_cast<std::uint8_t>(word), kMaxCodeWidth);
  decoder.bit_buffer = word;
  decoder.bits_left = 8;
  ResetDictionary(reader);
}

std::uint16_t ReadCode(ReferenceReader& reader) {
  DecoderState& decoder = reader.decoder;
  // Codes are packed from the low bit up, so unused bits are the top ones of the last word. With 8
  // left and a width of 9, one more word gives 24 bits: 9 are taken and 15 stay.
  std::uint32_t value =
      decoder.bits_left == 0 ? 0u : decoder.bit_buffer >> (16 - decoder.bits_left);
  unsigned have = decoder.bits_left;
  while (have < decoder.code_width) {
    decoder.bit_buffer = FetchWord(reader.input);
    value |= std::uint32_t{decoder.bit_buffer} << have;
    have += 16;
  }
  decoder.bits_left = static_cast<std::uint8_t>(have - decoder.code_width);
  return static_cast<std::uint16_t>(value & decoder.code_mask);
}

std::uint8_t NextStreamByte(ReferenceReader& reader) {
  PendingStack& pending = reader.pending;
  if (pending.size != 0) return pending.bytes[--pending.size];

  DecoderState& decoder = reader.decoder;
  Dictionary& dictionary = reader.dictionary;
  const std::uint16_t code = ReadCode(reader);
  std::uint16_t current;
  std::uint16_t x;
  if (code >= decoder.next_number) {
    current = decoder.next_number;
    pending.bytes[pending.size++] = decoder.first_byte;
    x = decoder.previous_code;
  } else {
    current = code;
    x = code;
  }
  // A damaged stream can give a chain that loops; the walk stops at the stack's bound.
  while (dictionary.prefix[x] != kNoPrefix && pending.size < kReferencePendingStackSize - 1) {
    pending.bytes[pending.size++] = dictionary.suffix[x];
    x = dictionary.prefix[x];
  }
  const std::uint8_t first = dictionary.suffix[x];
  decoder.first_byte = first;
  pending.bytes[pending.size++] = first;

  dictionary.prefix[decoder.next_number] = decoder.previous_code;
  dictionary.suffix[decoder.next_number] = first;
  ++decoder.next_number;
  if (decoder.next_number > decoder.code_mask) {
    ++decoder.code_width;
    decoder.code_mask = static_cast<std::uint16_t>(decoder.code_mask * 2 + 1);
  }
  if (decoder.code_width > decoder.max_code_width) ResetDictionary(reader);
  decoder.previous_code = current;
  return pending.bytes[--pending.size];
}

void DecodeRow(ReferenceReader& reader, std::uint16_t width) {
  DecoderState& decoder = reader.decoder;
  const bool packed = decoder.nibble_flag != 0;
  // Two pixels to a byte: a width of 5 takes 3 bytes and writes 6 pixels, the last of which the
  // caller does not copy.
  decoder.row_count = packed ? static_cast<std::uint16_t>((width + 1) / 2) : width;
  std::uint8_t* out = reader.row.data();
  while (decoder.row_count != 0) {
    std::uint8_t b;
    // The run outlives the call, so it can continue into the next row.
    if (decoder.run_count != 0) {
      b = decoder.run_byte;
      --decoder.run_count;
    } else {
      b = NextStreamByte(reader);
      if (b != kRunEscape) {
        decoder.run_byte = b;
      } else {
        const std::uint8_t n = NextStreamByte(reader);
        if (n == 0) {
          // The pair 90 00 is a plain 0x90 pixel, which a following run may repeat.
          decoder.run_byte = kRunEscape;
        } else {
          b = decoder.run_byte;
          // The count includes the pixel already written: 90 05 adds four, one now and 3 left. A
          // count of 1 wraps to 255, giving 256 repeats.
          decoder.run_count = static_cast<std::uint8_t>(n - 2);  // n - 1 repeats, one taken now
        }
      }
    }
    if (packed) {
      *out++ = b & 0x0F;
      *out++ = static_cast<std::uint8_t>(b >> 4);
    } else {
      *out++ = b;
    }
    --decoder.row_count;
  }
}

ReadResult ReadOpenedPicture(ImageBuffer& image, std::uint16_t mode, ReferenceReader& reader,
                             PictureState& picture) {
  picture.m0.length = 0;
  picture.e0.length = 0;
  picture.width = 0;
  picture.height = 0;
  reader.header_width = 0;
  reader.header_height = 0;
  if (!ReadChunks(reader, picture)) return ReadResult::kRead;

  const bool decode = (mode & kDecodePixels) != 0;
  if (decode && !PictureFits(picture.width, picture.height)) {
    picture.width = 0;
    picture.height = 0;
    return ReadResult::kUnsupportedSize;
  }
  // Done even when no pixels are wanted, so the decoder state is set up the same way in both
  // modes.
  StartPixelStream(reader, picture);
  if (!decode) return ReadResult::kRead;
  for (std::uint32_t r = 0; r < picture.height; ++r) {
    DecodeRow(reader, picture.width);
    std::memcpy(image.bytes.data() + r * picture.width, reader.row.data(), picture.width);
  }
  return ReadResult::kRead;
}

}  // namespace

ReadResult ReadPictureMemory(const std::uint8_t* data, std::size_t size, ImageBuffer& image,
                             std::uint16_t mode, ReferenceReader& reader, PictureState& picture) {
  reader.input.handle = FileHandle{};
  reader.input.memory = data;
  reader.input.memory_size = size;
  reader.input.memory_offset = 0;
  // A position at the block's end makes the first fetch refill, so nothing buffered from the last
  // file is read.
  reader.input.position = kInputBlockSize;
  reader.input.refill = RefillFromMemory;
  return ReadOpenedPicture(image, mode, reader, picture);
}

}  // namespace mapkit::reference

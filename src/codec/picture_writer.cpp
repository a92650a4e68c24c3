#include "picture_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codec/picture_writer_internal.h"
#include "common/little_endian.h"
#include "common/records.h"

namespace mapkit {

namespace {

// Writes count bytes; a failed or short write is kept in the status.
void WriteChecked(EncoderState& state, const void* bytes, std::size_t count) {
  if (count == 0) return;
  const long put = StreamWrite(state.output, bytes, count);
  if (put < 0) {
    state.status = errno != 0 ? errno : EIO;
  } else if (static_cast<std::size_t>(put) != count) {
    state.status = EIO;
  }
}

void WriteLoad(EncoderState& state, std::size_t count) {
  WriteChecked(state, state.output_buffer.bytes.data(), count);
  state.chunk_bytes_written += static_cast<std::uint32_t>(count);
}

inline void StoreByte(EncoderState& state, std::uint8_t byte) {
  OutputBuffer& buffer = state.output_buffer;
  buffer.bytes[buffer.fill++] = byte;
  if (buffer.fill == kOutputBufferSize) {
    WriteLoad(state, kOutputBufferSize);
    buffer.fill = 0;
  }
}

// Appends the low code_width bits of code, least significant first. Whole bytes go to the
// output buffer at once; fewer than 8 bits wait in bit_byte.
inline void PutCode(EncoderState& state, std::uint16_t code) {
  const std::uint32_t mask = (std::uint32_t{1} << state.code_width) - 1;
  std::uint32_t bits = state.bit_byte | ((code & mask) << state.bit_count);
  unsigned count = state.bit_count + state.code_width;
  while (count >= 8) {
    StoreByte(state, static_cast<std::uint8_t>(bits));
    bits >>= 8;
    count -= 8;
  }
  state.bit_byte = static_cast<std::uint8_t>(bits);
  state.bit_count = static_cast<std::uint8_t>(count);
}

// Completes the last byte with 0 bits (a stream ending on a byte boundary gains none) and
// writes the rest of the output buffer.
void FlushCodes(EncoderState& state) {
  if (state.bit_count > 0) StoreByte(state, state.bit_byte);
  state.bit_count = 0;
  state.bit_byte = 0;
  WriteLoad(state, state.output_buffer.fill);
  state.output_buffer.fill = 0;
}

inline void AddString(EncoderState& state, std::uint16_t slot, std::uint8_t byte,
                      std::uint16_t prefix) {
  state.string_table[slot] = StringSlot{byte, prefix, state.next_code};
  ++state.next_code;
}

template <std::size_t N>
void WriteRecord(EncoderState& state, std::array<std::uint8_t, N> bytes) {
  // The whole chunk goes out, so its length word says so, whatever length it was read with.
  PutLittle16(bytes.data() + 2, static_cast<std::uint16_t>(N - 4));
  WriteChecked(state, bytes.data(), bytes.size());
}

// Keyed hash: linear probing among the 3,835 slots after the single bytes (at most 1,792
// of them are taken, under half). The single bytes fill slots 0 to 255 as one run, which
// linear probing would otherwise walk through. A probe starts at one of the 3,834 slots
// 256 to 4,089, so the slot after the first is always in the table; 4,090 is reached by
// stepping on alone.
inline constexpr std::uint16_t kFirstStringSlot = 256;
inline constexpr std::uint32_t kStartSlots = kStringTableSlots - kFirstStringSlot - 1;

// The top 12 bits of prefix * A + byte * B. The 262 values past the start slots go to
// every eighth of the first 2,096, each slot of them taking two values: a run of slots
// with twice the share would grow long clusters under linear probing. When strings are
// found one after another, each look-up waits for the slot of the one before, so the
// prefix passes through a single multiply; the scaling is a shift and a choice.
inline std::uint16_t KeyedStart(std::uint8_t byte, std::uint16_t prefix) {
  const std::uint32_t mixed =
      std::uint32_t{prefix} * 0x9E3779B1u + std::uint32_t{byte} * 0x85EBCA77u;
  const std::uint32_t top = mixed >> 20;  // 0 to 4,095
  return static_cast<std::uint16_t>(kFirstStringSlot +
                                    (top < kStartSlots ? top : (top - kStartSlots) * 8));
}

// Byte and prefix, the first two fields of a slot, as one 4-byte key.
inline std::uint32_t SlotKey(std::uint32_t byte, std::uint32_t prefix) {
  const std::uint16_t fields[2] = {static_cast<std::uint16_t>(byte),
                                   static_cast<std::uint16_t>(prefix)};
  std::uint32_t key;
  std::memcpy(&key, fields, sizeof key);
  return key;
}

inline std::uint32_t HeadOf(const StringSlot* slot) {
  std::uint32_t head;
  std::memcpy(&head, slot, sizeof head);
  return head;
}

// ---- The keyed hash's coding loop ----

// EncodeByte's state while a picture is coded with the keyed hash, held in locals so that
// it stays in registers. Code bits gather in a 64-bit buffer and go to the output buffer
// four whole bytes at a time.
struct LiveEncoder {
  StringSlot* table;
  std::uint32_t current;  // slot of the current string
  std::uint32_t next_code;
  std::uint32_t code_width;
  std::uint64_t bits;       // code bits not stored yet, the earliest at bit 0
  std::uint32_t bit_count;  // 0 to 31 between codes
  std::uint32_t fill;       // of the output buffer
  std::uint8_t* out;        // the output buffer's bytes
};

LiveEncoder LoadLiveEncoder(EncoderState& state) {
  return LiveEncoder{state.string_table,       state.current_slot,
                     state.next_code,          state.code_width,
                     state.bit_byte,           state.bit_count,
                     state.output_buffer.fill, state.output_buffer.bytes.data()};
}

// Back into EncoderState, the waiting bits as PutCode keeps them: whole bytes stored, fewer
// than 8 bits in the bit byte.
void StoreLiveEncoder(EncoderState& state, LiveEncoder& e) {
  state.current_slot = static_cast<std::uint16_t>(e.current);
  state.next_code = static_cast<std::uint16_t>(e.next_code);
  state.code_width = static_cast<std::uint8_t>(e.code_width);
  state.output_buffer.fill = static_cast<std::uint16_t>(e.fill);
  for (; e.bit_count >= 8; e.bit_count -= 8) {
    StoreByte(state, static_cast<std::uint8_t>(e.bits));
    e.bits >>= 8;
  }
  state.bit_byte = static_cast<std::uint8_t>(e.bits);
  state.bit_count = static_cast<std::uint8_t>(e.bit_count);
}

// A full load goes to the file; the bytes stored past its end move to the buffer's start.
// Returns the new fill.
[[gnu::noinline]] std::uint32_t WriteLiveLoad(EncoderState& state, std::uint32_t fill) {
  WriteLoad(state, kOutputBufferSize);
  fill -= static_cast<std::uint32_t>(kOutputBufferSize);
  std::memcpy(state.output_buffer.bytes.data(),
              state.output_buffer.bytes.data() + kOutputBufferSize, fill);
  return fill;
}

// PutCode for a code that fits the code width, which every code of a string in the table
// does when it is written.
[[gnu::always_inline]] inline void PutLiveCode(EncoderState& state, LiveEncoder& e,
                                               std::uint32_t code) {
  e.bits |= std::uint64_t{code} << e.bit_count;
  e.bit_count += e.code_width;
  if (e.bit_count < 32) return;
  std::uint8_t* const at = e.out + e.fill;
  at[0] = static_cast<std::uint8_t>(e.bits);
  at[1] = static_cast<std::uint8_t>(e.bits >> 8);
  at[2] = static_cast<std::uint8_t>(e.bits >> 16);
  at[3] = static_cast<std::uint8_t>(e.bits >> 24);
  e.bits >>= 32;
  e.bit_count -= 32;
  e.fill += 4;
  if (e.fill >= kOutputBufferSize) e.fill = WriteLiveLoad(state, e.fill);
}

void ClearEscapeChains(EscapeChains& chains) {
  chains.slots[0][0] = kRunEscape;  // the single bytes
  chains.slots[1][0] = 0x00;
  chains.known = {1, 1};
}

[[gnu::noinline]] void ResetLiveTable(EncoderState& state) {
  ResetStringTable(state);
  ClearEscapeChains(state.escape_chains);
}

// The tail of the LZW step when (current, byte) is not in the table: the string goes into
// the empty slot the probe ended on and the current string's code is written.
[[gnu::always_inline]] inline void AddLiveString(EncoderState& state, LiveEncoder& e,
                                                 std::uint32_t slot, std::uint8_t byte) {
  const std::uint32_t prefix = e.current;
  e.table[slot] =
      StringSlot{byte, static_cast<std::uint16_t>(prefix), static_cast<std::uint16_t>(e.next_code)};
  ++e.next_code;
  e.current = byte;
  PutLiveCode(state, e, e.table[prefix].code);
  if (e.next_code > (1u << e.code_width) && ++e.code_width > kMaxCodeWidth) {
    ResetLiveTable(state);
    e.code_width = kNarrowestCodeWidth;
    e.next_code = kFirstStringCode;
  }
}

// The probe from slot on, for the rare look-ups that pass their first two slots.
[[gnu::noinline]] StringLookup ProbeOnFrom(const StringSlot* table, std::uint32_t key,
                                           std::uint32_t slot) {
  for (;;) {
    if (HeadOf(&table[slot]) == key) return {true, static_cast<std::uint16_t>(slot)};
    if (table[slot].byte == kEmptySlot) return {false, static_cast<std::uint16_t>(slot)};
    slot = slot + 1 == kStringTableSlots ? kFirstStringSlot : slot + 1;
  }
}

// FindString for the keyed hash: the slot of (current, byte), or the empty slot where it
// belongs. A string found in its first slot takes one branch, which is taken alone, so the
// next look-up need not wait for the load. Otherwise the probe moves on by one slot without
// a branch when the first slot holds another string, and that slot decides unless it holds
// another string too.
[[gnu::always_inline]] inline StringLookup FindLiveString(const LiveEncoder& e, std::uint8_t byte) {
  const StringSlot* const table = e.table;
  const std::uint32_t key = SlotKey(byte, e.current);
  std::uint32_t slot = KeyedStart(byte, static_cast<std::uint16_t>(e.current));
  if (HeadOf(&table[slot]) == key) return {true, static_cast<std::uint16_t>(slot)};
  slot += table[slot].byte == kEmptySlot ? 0 : 1;
  if (HeadOf(&table[slot]) == key) return {true, static_cast<std::uint16_t>(slot)};
  if (table[slot].byte == kEmptySlot) return {false, static_cast<std::uint16_t>(slot)};
  return ProbeOnFrom(table, key, slot + 1 == kStringTableSlots ? kFirstStringSlot : slot + 1);
}

// The LZW step for one byte, as EncodeByte takes it: look (current, byte) up, and either go
// on with the longer string or add it and write the current string's code. The probe of
// FindLiveString is spelled out here rather than called: returning its StringLookup costs a fifth of the speed on random
// pictures, where nearly every byte adds a string.
[[gnu::always_inline]] inline void EncodeLiveByte(EncoderState& state, LiveEncoder& e,
                                                  std::uint8_t byte) {
  const StringSlot* const table = e.table;
  const std::uint32_t key = SlotKey(byte, e.current);
  std::uint32_t slot = KeyedStart(byte, static_cast<std::uint16_t>(e.current));
  if (HeadOf(&table[slot]) == key) {
    e.current = slot;
    return;
  }
  slot += table[slot].byte == kEmptySlot ? 0 : 1;
  if (HeadOf(&table[slot]) == key) {
    e.current = slot;
    return;
  }
  if (table[slot].byte != kEmptySlot) {
    const StringLookup lookup =
        ProbeOnFrom(table, key, slot + 1 == kStringTableSlots ? kFirstStringSlot : slot + 1);
    if (lookup.found) {
      e.current = lookup.slot;
      return;
    }
    slot = lookup.slot;
  }
  AddLiveString(state, e, slot, byte);
}

// Byte index of the stream of a run of 0x90s: 0x90 at even indexes, 0x00 at odd ones.
inline std::uint8_t EscapeRunByte(std::uint32_t index) {
  return (index & 1) == 0 ? kRunEscape : std::uint8_t{0x00};
}

// The LZW steps for bytes from to total - 1 of the stream of a run of 0x90s (total is twice
// the run). From the first string added within the run on, every string walked begins with
// 0x90 or 0x00 and alternates: the walk jumps along the known part of that chain and looks
// up only the step past it. The codes and strings are those of EncodeLiveByte, byte by byte.
[[gnu::noinline]] void EncodeLiveEscapeRun(EncoderState& state, LiveEncoder& e, std::uint32_t from,
                                           std::uint32_t total) {
  std::uint32_t i = from;
  bool added = false;
  while (i < total && !added) {
    const std::uint32_t code_before = e.next_code;
    EncodeLiveByte(state, e, EscapeRunByte(i));
    added = e.next_code != code_before;
    ++i;
  }
  if (!added) return;
  EscapeChains& chains = state.escape_chains;
  std::uint32_t chain = (i - 1) & 1;  // the current string is the single byte i - 1
  std::uint32_t depth = 0;            // current string: slots[chain][depth], depth + 1 bytes
  while (i < total) {
    const std::uint32_t known = chains.known[chain];
    if (depth + 1 < known) {
      const std::uint32_t jump = std::min(known - 1 - depth, total - i);
      depth += jump;
      i += jump;
      e.current = chains.slots[chain][depth];
      continue;
    }
    const std::uint8_t byte = EscapeRunByte(i);
    const StringLookup lookup = FindLiveString(e, byte);
    const bool extends_known = depth + 1 == known && known < kEscapeChainDepth;
    if (lookup.found) {
      if (extends_known) {
        chains.slots[chain][known] = lookup.slot;
        chains.known[chain] = static_cast<std::uint16_t>(known + 1);
      }
      e.current = lookup.slot;
      ++depth;
    } else {
      AddLiveString(state, e, lookup.slot, byte);
      // After a reset the chains start again from the single bytes.
      if (extends_known && e.next_code != kFirstStringCode) {
        chains.slots[chain][known] = lookup.slot;
        chains.known[chain] = static_cast<std::uint16_t>(known + 1);
      }
      chain = i & 1;
      depth = 0;
    }
    ++i;
  }
}

// The run-length layer's bytes for a run of count bytes of value (not 0x90), each taken by
// the live step.
[[gnu::always_inline]] inline void EncodeLiveRun(EncoderState& state, LiveEncoder& e,
                                                 std::uint32_t count, std::uint8_t value) {
  while (count >= kShortestCodedRun) {
    const std::uint32_t m = count < kLongestCodedRun ? count : kLongestCodedRun;
    EncodeLiveByte(state, e, value);
    EncodeLiveByte(state, e, kRunEscape);
    EncodeLiveByte(state, e, static_cast<std::uint8_t>(m));
    count -= m;
  }
  for (; count > 0; --count) EncodeLiveByte(state, e, value);
}

inline std::uint64_t LoadEight(const std::uint8_t* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether some byte of word is 0, exactly.
inline bool HasZeroByte(std::uint64_t word) {
  constexpr std::uint64_t kLow = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  return ((word - kLow) & ~word & kHigh) != 0;
}

// The eight pixels from at on (11 of them readable), the first in the low byte, when none
// of them is 0x90 or begins four equal pixels; otherwise 0. Eight pixels that pass are
// bytes of the stream as they stand (a word of 0 never passes: its pixels are equal).
inline std::uint64_t EightPlainPixels(const std::uint8_t* at) {
  static_assert(std::endian::native == std::endian::little ||
                std::endian::native == std::endian::big);
  std::uint64_t w = LoadEight(at);
  std::uint64_t differ =
      (w ^ LoadEight(at + 1)) | (w ^ LoadEight(at + 2)) | (w ^ LoadEight(at + 3));
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap64(w);
    differ = __builtin_bswap64(differ);
  }
  if (HasZeroByte(differ) || HasZeroByte(w ^ (kRunEscape * std::uint64_t{0x0101010101010101})))
    return 0;
  return w;
}

// Both layers over the whole picture (count >= 1) in one loop. The stream's first byte
// begins the file through EncodeByte; every later one takes the live step.
//
// A pixel other than 0x90 whose next three pixels are not all equal to it is a byte of the
// stream as it stands: its run is shorter than 4, since a run that began earlier would have
// been found at its start. Only where four equal pixels or a 0x90 begin is the run measured.
void EncodeKeyedPixels(EncoderState& state, const std::uint8_t* pixels, std::uint32_t count) {
  EncodeByte(state, pixels[0]);
  ClearEscapeChains(state.escape_chains);
  LiveEncoder e = LoadLiveEncoder(state);
  std::uint32_t at = RunLength(pixels, count);
  {
    // A copy goes to the calls, so that e itself never leaves the registers.
    LiveEncoder passed = e;
    if (pixels[0] == kRunEscape) {
      EncodeLiveEscapeRun(state, passed, 1, 2 * at);
    } else {
      bool first_taken = false;
      EncodeRun(at, pixels[0], [&](std::uint8_t byte) {
        if (first_taken) EncodeLiveByte(state, passed, byte);
        first_taken = true;
      });
    }
    e = passed;
  }
  while (at < count) {
    if (count - at >= 11) {
      const std::uint64_t eight = EightPlainPixels(pixels + at);
      if (eight != 0) {
        std::uint64_t bytes = eight;
        for (int k = 0; k < 8; ++k) {
          EncodeLiveByte(state, e, static_cast<std::uint8_t>(bytes));
          bytes >>= 8;
        }
        at += 8;
        continue;
      }
    }
    const std::uint8_t value = pixels[at];
    if (count - at >= kShortestCodedRun && value != kRunEscape) {
      std::uint32_t four;
      std::memcpy(&four, pixels + at, sizeof four);
      if (four != value * 0x01010101u) {
        EncodeLiveByte(state, e, value);
        ++at;
        continue;
      }
    }
    const std::uint32_t run = RunLength(pixels + at, count - at);
    at += run;
    if (value == kRunEscape) {
      LiveEncoder passed = e;
      EncodeLiveEscapeRun(state, passed, 0, 2 * run);
      e = passed;
    } else {
      EncodeLiveRun(state, e, run, value);
    }
  }
  StoreLiveEncoder(state, e);
}

}  // namespace

void ResetStringTable(EncoderState& state) {
  StringSlot* table = state.string_table;
  for (std::uint16_t b = 0; b < kSingleByteCodes; ++b) table[b] = StringSlot{b, kNoPrefixSlot, b};
  // Every field of an empty slot is all ones: its byte reads kEmptySlot, and its byte and
  // prefix together match no key, whose byte is below 256.
  std::memset(static_cast<void*>(table + kSingleByteCodes), 0xFF,
              (kStringTableSlots - kSingleByteCodes) * sizeof(StringSlot));
  state.code_width = kNarrowestCodeWidth;
  state.next_code = kFirstStringCode;
}

StringLookup FindString(const EncoderState& state, std::uint8_t byte, std::uint16_t prefix) {
  const StringSlot* table = state.string_table;
  // The probe passes every slot it may use before coming back to one, and under half of
  // those are ever taken, so it always reaches an empty slot.
  std::uint16_t slot = KeyedStart(byte, prefix);
  for (;;) {
    const StringSlot& s = table[slot];
    if (s.byte == kEmptySlot) return {false, slot};
    if (s.byte == byte && s.prefix == prefix) return {true, slot};
    slot = static_cast<std::uint16_t>(slot + 1 == kStringTableSlots ? kFirstStringSlot : slot + 1);
  }
}

void EncodeByte(EncoderState& state, std::uint8_t byte) {
  if (state.first_byte) {
    state.first_byte = false;
    state.current_slot = byte;
    StoreByte(state, kMaxCodeWidth);
    ResetStringTable(state);
    return;
  }
  const StringLookup lookup = FindString(state, byte, state.current_slot);
  if (lookup.found) {
    state.current_slot = lookup.slot;
    return;
  }
  const std::uint16_t prefix = state.current_slot;
  state.current_slot = byte;
  AddString(state, lookup.slot, byte, prefix);
  PutCode(state, state.string_table[prefix].code);
  if (state.next_code > (1u << state.code_width)) {
    // Code 1,792 of a block has just been written: the block ends here.
    if (++state.code_width > kMaxCodeWidth) ResetStringTable(state);
  }
}

void BeginPicture(EncoderState& state, Stream output, const PictureState& picture) {
  state.output = output;
  state.string_table = state.string_slots.data();
  state.status = 0;
  state.first_byte = true;
  state.chunk_bytes_written = 0;

  long long expected_position = 0;
  if (IsPresent(picture.e0)) {
    WriteRecord(state, SerializeRecord(picture.e0));
    expected_position += kE0RecordSize;
  }
  if (IsPresent(picture.m0)) {
    WriteRecord(state, SerializeRecord(picture.m0));
    expected_position += kM0RecordSize;
  }
  long long position = StreamPosition(state.output);
  if (position < 0) {
    state.status = errno != 0 ? errno : EIO;
    position = expected_position;
  }
  state.length_position = position + 2;

  OutputBuffer& buffer = state.output_buffer;
  buffer.bytes[0] = kPixelTagByte;
  buffer.bytes[1] = '0';
  PutLittle16(&buffer.bytes[2], 0);  // patched by FinishPicture
  PutLittle16(&buffer.bytes[4], picture.width);
  PutLittle16(&buffer.bytes[6], picture.height);
  buffer.fill = 8;
  state.bit_count = 0;
  state.bit_byte = 0;
}

int BeginPictureFile(EncoderState& state, const char* path, const PictureState& picture) {
  FileHandle file;
  if (const int error = CreateFileForWriting(path, file); error != 0) return error;
  BeginPicture(state, file, picture);
  return 0;
}

int FinishPicture(EncoderState& state) {
  if (!state.first_byte) PutCode(state, state.string_table[state.current_slot].code);
  FlushCodes(state);
  state.string_table = nullptr;

  const long long chunk_start = state.length_position - 2;
  long long end = StreamPosition(state.output);
  if (end < 0) {
    state.status = errno != 0 ? errno : EIO;
    end = chunk_start + state.chunk_bytes_written;
  }
  // Bytes after the length word, kept to 16 bits.
  const auto length = static_cast<std::uint16_t>(end - state.length_position - 2);
  if (const int error = StreamSeek(state.output, state.length_position); error != 0) {
    state.status = error;
  }
  std::uint8_t word[2];
  PutLittle16(word, length);
  WriteChecked(state, word, sizeof word);
  return state.status;
}

int FinishPictureFile(EncoderState& state) {
  FinishPicture(state);
  if (const int error = CloseFile(state.output.file); error != 0) state.status = error;
  return state.status;
}

int WritePictureStream(Stream output, const ImageBuffer& image, const PictureState& picture) {
  const std::uint32_t count = std::uint32_t{picture.width} * picture.height;
  if (count > kImageBufferSize) return EINVAL;
  // About 30 KB of stack, table included: the codec obtains no memory of its own.
  EncoderState state;
  BeginPicture(state, output, picture);
  if (count != 0) {
    EncodeKeyedPixels(state, image.bytes.data(), count);
  } else {
    // No pixels still make one run: count 1, value 0xFF.
    EncodeByte(state, 0xFF);
  }
  return FinishPicture(state);
}

int WritePictureFile(const char* path, const ImageBuffer& image, const PictureState& picture) {
  const std::uint32_t count = std::uint32_t{picture.width} * picture.height;
  if (count > kImageBufferSize) return 0;
  FileHandle file;
  if (CreateFileForWriting(path, file) != 0) return 0;
  int status = WritePictureStream(file, image, picture);
  if (const int error = CloseFile(file); error != 0) status = error;
  return status == 0 ? 1 : 0;
}

}  // namespace mapkit

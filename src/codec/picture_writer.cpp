// The picture writer.
//
// The plain way to code a picture runs the pixels through the run-length layer into a
// buffer and then every byte of that through one LZW step: look (current string, byte) up
// in the string table, go on with the longer string when it is there, otherwise add it and
// write the current string's code. EncodeByte is that step. This writer does the same work
// with less of it (WritePictureStream, EncodeKeyedPixels):
//
// - Both layers run in one loop over the pixels, so the run-length stream is never stored.
//   A pixel other than 0x90 that does not begin four equal pixels is a byte of the stream
//   as it stands; eight such pixels at a time go to the LZW step without measuring runs.
//   That takes 12 % off random pictures, 16 % off gradients and 23 % off the pattern
//   (the test card, with its many short runs, pays 13 % for it).
// - The string table is a keyed hash of 4,091 slots with linear probing: the string's last
//   byte and its prefix's slot side by side as one 4-byte key, the code beside them. A reset
//   fills the empty slots in one pass. The codes it writes are all that matters: they are
//   held to the word-sum writer in tests/reference byte for byte.
// - The loop keeps its state (LiveEncoder) in a local copy, so that it stays in registers,
//   and writes code bits four whole bytes at a time.
// - The escape chains: a run of 0x90s is 90 00 90 00 ... in the stream, and every string
//   the LZW step walks within it alternates the two bytes. Such strings never move while a
//   block lasts, so the slots of the chain of them that begins with 0x90, and of the one
//   that begins with 0x00, are kept by length (EscapeChains); a walk jumps along the known
//   part of its chain and looks up only the step past it. A picture of 0x90s alone codes
//   with 23 times fewer instructions (4.8 M to 0.21 M for 320 x 200).
// - The jump along a longer string: where the strings lately made are long, stretches of
//   plain pixels go through EncodePlainStretch, which records where in the picture each
//   string it makes stands and, for each two-byte string, the newest longer one beginning
//   with it. Once a string has its second byte, the pixels from its start are compared
//   with that longer string (memcmp) and on a match the walk goes straight to its end:
//   every prefix of a string in the table is in the table, so the byte-by-byte walk would
//   have got there. It takes 78 % off the pattern and costs 1 to 2 % elsewhere (a store per
//   string added, the choice every 64 pixels); on gradients, whose strings are short, it is
//   not used.
//
// Figures: bench/instructions.sh, GCC 12, each part left out in turn.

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
  LiveEncoder& e = state.live;
  state.output_buffer.bytes[e.fill++] = byte;
  if (e.fill == kOutputBufferSize) {
    WriteLoad(state, kOutputBufferSize);
    e.fill = 0;
  }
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

// Appends a code that fits the code width, which every code of a string in the table does
// when it is written, least significant bit first. Four whole bytes go to the output
// buffer at once.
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

// Stores the waiting bits, the last byte completed with 0 bits (a stream ending on a byte
// boundary gains none), and writes the rest of the output buffer.
void FlushCodes(EncoderState& state) {
  LiveEncoder& e = state.live;
  while (e.bit_count > 0) {
    StoreByte(state, static_cast<std::uint8_t>(e.bits));
    e.bits >>= 8;
    e.bit_count = e.bit_count > 8 ? e.bit_count - 8 : 0;
  }
  e.bits = 0;
  WriteLoad(state, e.fill);
  e.fill = 0;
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
static_assert(2 * kCodesPerBlock < kStringTableSlots - kFirstStringSlot,
              "a block takes under half of the slots after the single bytes");

// prefix * A + byte * B scaled to the start slots: its top bits, times their number. When
// strings are found one after another, each look-up waits for the slot of the one before,
// so the prefix passes through one multiply for the mix and one for the scale.
inline std::uint16_t KeyedStart(std::uint8_t byte, std::uint16_t prefix) {
  const std::uint32_t mixed =
      std::uint32_t{prefix} * 0x9E3779B1u + std::uint32_t{byte} * 0x85EBCA77u;
  const std::uint64_t scaled = std::uint64_t{mixed} * std::uint64_t{kStartSlots};  // < 2^44
  return static_cast<std::uint16_t>(kFirstStringSlot + (scaled >> 32));
}

// Byte and prefix, the first two fields of a slot, as one 4-byte key: the word HeadOf
// reads from a slot that holds them (prefix is a slot, below 65,536).
inline std::uint32_t SlotKey(std::uint32_t byte, std::uint32_t prefix) {
  static_assert(std::endian::native == std::endian::little ||
                std::endian::native == std::endian::big);
  if constexpr (std::endian::native == std::endian::little) {
    return byte | prefix << 16;
  } else {
    return byte << 16 | prefix;
  }
}

inline std::uint32_t HeadOf(const StringSlot* slot) {
  std::uint32_t head;
  std::memcpy(&head, slot, sizeof head);
  return head;
}

// ---- The keyed hash's coding loop ----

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
  state.string_length[slot] = 0;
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

inline constexpr std::uint32_t kNoStart = ~std::uint32_t{0};

// The current string as EncodePlainStretch follows it through a stretch of plain pixels.
struct PlainString {
  // Where it began, when it began in this stretch, else kNoStart (for which i == start + 1
  // never holds: i is at least 1).
  std::uint32_t start = kNoStart;
  std::uint32_t pair = 0;  // the slot of its first two bytes, once it has them
};

// How many pixels of a stretch go one way before the choice is made again.
inline constexpr std::uint32_t kStretchStep = 64;

// The LZW steps for plain pixels, every one from at to end a byte of the stream as it
// stands.
// Strings begun here are recorded by where they stand in the picture. When the current
// string has two bytes and the newest longer string beginning with them matches the
// pixels from its start, the walk jumps to it: the byte-by-byte walk would get there too,
// since every prefix of a string in the table is in the table.
//
// It takes the pixels from at up to stop and returns where it stopped (a jump may take it
// past stop, never past end); current carries the string from one call to the next.
[[gnu::noinline]] std::uint32_t EncodePlainStretch(EncoderState& state, LiveEncoder& e,
                                                   const std::uint8_t* pixels, std::uint32_t at,
                                                   std::uint32_t stop, std::uint32_t end,
                                                   PlainString& current) {
  std::uint32_t start = current.start;
  std::uint32_t pair = current.pair;
  std::uint32_t i = at;
  for (; i < stop; ++i) {
    const std::uint8_t byte = pixels[i];
    // The probe of EncodeLiveByte.
    const StringSlot* const table = e.table;
    const std::uint32_t key = SlotKey(byte, e.current);
    std::uint32_t slot = KeyedStart(byte, static_cast<std::uint16_t>(e.current));
    bool found = HeadOf(&table[slot]) == key;
    if (!found) {
      slot += table[slot].byte == kEmptySlot ? 0 : 1;
      found = HeadOf(&table[slot]) == key;
      if (!found && table[slot].byte != kEmptySlot) {
        const StringLookup lookup =
            ProbeOnFrom(table, key, slot + 1 == kStringTableSlots ? kFirstStringSlot : slot + 1);
        found = lookup.found;
        slot = lookup.slot;
      }
    }
    if (found) {
      e.current = slot;
      if (i == start + 1) {
        pair = slot;
        const std::uint32_t longer = state.newest_longer[pair];
        if (longer >= kFirstStringSlot && e.table[longer].byte != kEmptySlot) {
          const std::uint32_t length = state.string_length[longer];
          if (length > 2 && start + length <= end &&
              std::memcmp(pixels + start, pixels + state.string_at[longer], length) == 0) {
            e.current = longer;
            i = start + length - 1;
          }
        }
      }
      continue;
    }
    AddLiveString(state, e, slot, byte);
    if (start != kNoStart) {
      const std::uint32_t length = i - start + 1;
      state.string_at[slot] = static_cast<std::uint16_t>(start);
      state.string_length[slot] = static_cast<std::uint16_t>(length);
      if (length > 2) state.newest_longer[pair] = static_cast<std::uint16_t>(slot);
    }
    start = i;
  }
  current = PlainString{start, pair};
  return i;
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
  state.newest_longer.fill(0);
  LiveEncoder e = state.live;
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
  // Whether the strings lately made are long (under one code per 8 pixels), so that the
  // jumps of EncodePlainStretch pay; elsewhere eight pixels at a time take the live step.
  bool long_strings = false;
  while (at < count) {
    if (count - at >= 11 && EightPlainPixels(pixels + at) != 0) {
      std::uint32_t end = at + 8;
      while (count - end >= 11 && EightPlainPixels(pixels + end) != 0) end += 8;
      PlainString current;
      while (at < end) {
        const std::uint32_t begin = at;
        const std::uint32_t stop = std::min(end, at + kStretchStep);
        const std::uint32_t codes_before = e.next_code;
        if (long_strings) {
          LiveEncoder passed = e;
          at = EncodePlainStretch(state, passed, pixels, at, stop, end, current);
          e = passed;
        } else {
          for (; stop - at >= 8; at += 8) {
            std::uint64_t bytes = LoadEight(pixels + at);
            if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
            for (int k = 0; k < 8; ++k) {
              EncodeLiveByte(state, e, static_cast<std::uint8_t>(bytes));
              bytes >>= 8;
            }
          }
          for (; at < stop; ++at) EncodeLiveByte(state, e, pixels[at]);
          current = PlainString{};
        }
        // A table reset on the way makes the difference wrap: times 8 it is still above
        // any stretch.
        long_strings = (e.next_code - codes_before) * 8 < at - begin;
      }
      continue;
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
  state.live = e;
}

}  // namespace

void ResetStringTable(EncoderState& state) {
  StringSlot* table = state.live.table;
  for (std::uint16_t b = 0; b < kSingleByteCodes; ++b) table[b] = StringSlot{b, kNoPrefixSlot, b};
  // Every field of an empty slot is all ones: its byte reads kEmptySlot, and its byte and
  // prefix together match no key, whose byte is below 256.
  std::memset(static_cast<void*>(table + kSingleByteCodes), 0xFF,
              (kStringTableSlots - kSingleByteCodes) * sizeof(StringSlot));
  state.live.code_width = kNarrowestCodeWidth;
  state.live.next_code = kFirstStringCode;
}

StringLookup FindString(const EncoderState& state, std::uint8_t byte, std::uint16_t prefix) {
  const StringSlot* table = state.live.table;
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
  LiveEncoder& e = state.live;
  if (state.first_byte) {
    state.first_byte = false;
    e.current = byte;
    StoreByte(state, kMaxCodeWidth);
    ResetStringTable(state);
    return;
  }
  const StringLookup lookup = FindString(state, byte, static_cast<std::uint16_t>(e.current));
  if (lookup.found) {
    e.current = lookup.slot;
    return;
  }
  const std::uint32_t prefix = e.current;
  e.current = byte;
  e.table[lookup.slot] = StringSlot{byte, static_cast<std::uint16_t>(prefix),
                                    static_cast<std::uint16_t>(e.next_code)};
  state.string_length[lookup.slot] = 0;
  ++e.next_code;
  PutLiveCode(state, e, e.table[prefix].code);
  if (e.next_code > (1u << e.code_width)) {
    // Code 1,792 of a block has just been written: the block ends here.
    if (++e.code_width > kMaxCodeWidth) ResetStringTable(state);
  }
}

void BeginPicture(EncoderState& state, Stream output, const PictureState& picture) {
  state.output = output;
  state.live = LiveEncoder{};
  state.live.table = state.string_slots.data();
  state.live.out = state.output_buffer.bytes.data();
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
  state.live.fill = 8;
}

int BeginPictureFile(EncoderState& state, const char* path, const PictureState& picture) {
  FileHandle file;
  if (const int error = CreateFileForWriting(path, file); error != 0) return error;
  BeginPicture(state, file, picture);
  return 0;
}

int FinishPicture(EncoderState& state) {
  if (!state.first_byte) PutLiveCode(state, state.live, state.live.table[state.live.current].code);
  FlushCodes(state);
  state.live.table = nullptr;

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

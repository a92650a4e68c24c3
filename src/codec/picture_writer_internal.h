// The picture writer's working parts, for its tests, benchmarks and the reference writer
// (tests/reference). Callers outside the codec use picture_writer.h alone.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/map_format.h"
#include "common/stream.h"
#include "common/image.h"

namespace mapkit {

inline constexpr std::uint16_t kStringTableSlots = 4091;  // a prime
inline constexpr std::size_t kStringTableUnits = 1535;    // units of 16 bytes
inline constexpr std::size_t kStringTableUnitSize = 16;
inline constexpr std::uint16_t kEmptySlot = 0xFFFF;     // byte field of an empty slot
inline constexpr std::uint16_t kNoPrefixSlot = 0xFFFF;  // prefix of the single bytes
inline constexpr std::size_t kOutputBufferSize = 512;

struct StringSlot {
  std::uint16_t byte;    // last byte of the string, or kEmptySlot
  std::uint16_t prefix;  // slot of the string without its last byte
  std::uint16_t code;
};
static_assert(sizeof(StringSlot) * kStringTableSlots <= kStringTableUnits * kStringTableUnitSize);

// Code bytes are stored up to four at a time; those that pass the end of a load wait in
// the spare bytes after it until the load is written.
inline constexpr std::size_t kOutputSpareBytes = 4;

// The X0 chunk on its way out, written in loads of kOutputBufferSize bytes.
struct OutputBuffer {
  std::array<std::uint8_t, kOutputBufferSize + kOutputSpareBytes> bytes;
  std::uint16_t fill = 0;
};

// The strings of runs of escaped 0x90s (90 00 90 00 ...) that the keyed writer's loop has
// met in the current block: slots[q][d] is the slot of the string of d + 1 bytes that
// begins with 0x90 (q = 0) or 0x00 (q = 1) and alternates; the first known[q] are filled.
// Strings never move within a block, so only a table reset clears it.
inline constexpr std::size_t kEscapeChainDepth = 1024;

struct EscapeChains {
  std::array<std::array<std::uint16_t, kEscapeChainDepth>, 2> slots;
  std::array<std::uint16_t, 2> known;
};

struct EncoderState {
  std::uint16_t next_code = kFirstStringCode;
  std::uint16_t current_slot = 0;
  bool first_byte = false;
  // 0, or the error code of the most recent step that failed; once set it stays.
  int status = 0;
  // Code bits not yet stored, the earliest at bit 0; bit_count is 0 to 7 between codes.
  std::uint8_t bit_count = 0;
  std::uint8_t bit_byte = 0;
  std::uint8_t code_width = kNarrowestCodeWidth;
  Stream output{FileHandle{}};
  long long length_position = 0;          // file offset of the X0 chunk's length word
  std::uint32_t chunk_bytes_written = 0;  // loads of the X0 chunk that reached the file
  StringSlot* string_table = nullptr;     // string_slots while begun
  std::array<StringSlot, kStringTableSlots> string_slots;
  OutputBuffer output_buffer;
  EscapeChains escape_chains;
};

struct StringLookup {
  bool found;
  std::uint16_t slot;  // where the string stands, or the empty slot where it belongs
};

// Takes the output, sets up the table, writes the present records and puts the X0 header
// into the output buffer.
void BeginPicture(EncoderState& state, Stream output, const PictureState& picture);

// BeginPicture on a file it creates. 0, or an error code; on failure nothing is held open.
int BeginPictureFile(EncoderState& state, const char* path, const PictureState& picture);

// The LZW step for one byte of the run-length stream, one byte at a time (the whole
// picture goes through the faster loop in WritePictureStream and WritePictureFile).
void EncodeByte(EncoderState& state, std::uint8_t byte);

// Looks up (prefix, byte).
StringLookup FindString(const EncoderState& state, std::uint8_t byte, std::uint16_t prefix);

void ResetStringTable(EncoderState& state);

// Last code, flush, back-patch of the length word. Every step runs. 0, or the error code of
// the most recent step that failed since the picture was begun.
int FinishPicture(EncoderState& state);

// FinishPicture, then the close of the file that BeginPictureFile created.
int FinishPictureFile(EncoderState& state);

// How many of the count (>= 1) bytes from pixels on equal the first, compared eight at a
// time.
inline std::uint32_t RunLength(const std::uint8_t* pixels, std::uint32_t count) {
  const std::uint64_t pattern = pixels[0] * std::uint64_t{0x0101010101010101};
  std::uint32_t run = 1;
  while (count - run >= 8) {
    std::uint64_t word;
    std::memcpy(&word, pixels + run, sizeof word);
    if (const std::uint64_t differ = word ^ pattern; differ != 0) {
      // The first byte in memory is the lowest of a little-endian word, the highest of a
      // big-endian one.
      if constexpr (std::endian::native == std::endian::little) {
        return run + static_cast<std::uint32_t>(std::countr_zero(differ)) / 8;
      } else {
        return run + static_cast<std::uint32_t>(std::countl_zero(differ)) / 8;
      }
    }
    run += 8;
  }
  while (run < count && pixels[run] == pixels[0]) ++run;
  return run;
}

// Cuts count pixels into runs of equal bytes and hands each to run_sink(count, value). Runs
// go on across row ends. No pixels still make one run: count 1, value 0xFF.
template <typename RunSink>
void CutRuns(const std::uint8_t* pixels, std::uint32_t count, RunSink&& run_sink) {
  if (count == 0) {
    run_sink(std::uint32_t{1}, std::uint8_t{0xFF});
    return;
  }
  for (std::uint32_t at = 0; at < count;) {
    const std::uint32_t run = RunLength(pixels + at, count - at);
    run_sink(run, pixels[at]);
    at += run;
  }
}

// The run-length layer for one run (count >= 1): hands its bytes to byte_sink(byte). Every
// 0x90 becomes 0x90 0x00; other runs of 4 or more become value, 0x90, m with m 4..255.
// The reference writer codes pictures through it.
template <typename ByteSink>
void EncodeRun(std::uint32_t count, std::uint8_t value, ByteSink&& byte_sink) {
  if (value == kRunEscape) {
    for (; count > 0; --count) {
      byte_sink(kRunEscape);
      byte_sink(std::uint8_t{0x00});
    }
    return;
  }
  while (count >= kShortestCodedRun) {
    const std::uint32_t m = count < kLongestCodedRun ? count : kLongestCodedRun;
    byte_sink(value);
    byte_sink(kRunEscape);
    byte_sink(static_cast<std::uint8_t>(m));
    count -= m;
  }
  for (; count > 0; --count) byte_sink(value);
}

}  // namespace mapkit

// The picture writer's working parts, for its tests and benchmarks. Callers outside the
// codec use picture_writer.h alone.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/byte_scan.h"
#include "codec/map_format.h"
#include "codec/picture_writer.h"
#include "common/image.h"
#include "common/stream.h"

// MAP_WRITER_FAST_LOOP=0 builds the writer without its fast loop: the picture then goes
// through CutRuns, EncodeRun and EncodeByte one byte at a time, so that the tests can hold
// both forms to the same files.
#ifndef MAP_WRITER_FAST_LOOP
#define MAP_WRITER_FAST_LOOP 1
#endif

namespace mapkit {

// ---- The string table ----
//
// A string of two bytes or more is its prefix's code and its last byte, keyed as
// prefix code << 8 | byte (19 bits). Beside its key, at the same index, the table holds the
// string's code << kCodeShift (16 bits), the form the coding loop keeps the current string
// in: a string found is one load, and the next key is that times 8 plus the byte. The
// single bytes are not stored; their codes are the bytes themselves.
inline constexpr unsigned kKeyPrefixShift = 8;
inline constexpr unsigned kCodeShift = 5;
static_assert((std::uint32_t{1} << kMaxCodeWidth) - 1 <= 0xFFFFu >> kCodeShift);

// 8,192 slots, under a quarter of them ever taken (1,792 strings a block), so that a probe
// seldom passes its first slot. An empty slot's key is bit 31 alone, above every key. The
// keys stand apart from the codes, so that a reset clears the keys alone.
inline constexpr std::uint32_t kTableSlots = 8192;
inline constexpr std::uint32_t kEmptyKey = 1u << 31;
static_assert(std::has_single_bit(kTableSlots) && kTableSlots >= 4 * kCodesPerBlock);

struct StringTable {
  alignas(16) std::array<std::uint32_t, kTableSlots> keys;
  std::array<std::uint16_t, kTableSlots> codes;  // read only where the key is not empty
};

inline constexpr std::uint16_t kNoLongerString = 1u << 15;  // above every code

// ---- The output ----

inline constexpr std::size_t kOutputBufferSize = 512;
// Code bytes are stored four at a time; those that pass the end of a load wait in the spare
// bytes after it until the load is written.
inline constexpr std::size_t kOutputSpareBytes = 4;

// The X0 chunk on its way out, written in loads of kOutputBufferSize bytes. How full it is
// is kept in LiveEncoder::out.
struct OutputBuffer {
  std::array<std::uint8_t, kOutputBufferSize + kOutputSpareBytes> bytes;
};

// The LZW layer's state from byte to byte. The fast loop copies it into a local whole, works
// on that, so that it stays in registers, and copies it back whole.
struct LiveEncoder {
  StringTable* table = nullptr;  // &EncoderState::table while a picture is begun
  std::uint32_t current = 0;     // code of the current string << kCodeShift
  // The next string's code and 2 ** code_width, both << kCodeShift as a current string is
  // kept: the code goes into the slot as it stands.
  std::uint32_t next_code = kFirstStringCode << kCodeShift;
  std::uint32_t code_limit = (1u << kNarrowestCodeWidth) << kCodeShift;
  std::uint32_t code_width = kNarrowestCodeWidth;
  // Code bits not stored yet, the earliest at bit 0; they go to the output buffer four
  // whole bytes at a time, so bit_count is 0 to 31 between codes.
  std::uint64_t bits = 0;
  std::uint32_t bit_count = 0;
  std::uint8_t* out = nullptr;  // where the next byte goes in the output buffer
};

struct EncoderState {
  LiveEncoder live;
  bool first_byte = false;
  // 0, or the error code of the most recent step that failed; once set it stays.
  int status = 0;
  Stream output;
  long long length_position = 0;          // file offset of the X0 chunk's length word
  std::uint32_t chunk_bytes_written = 0;  // loads of the X0 chunk that reached the file
  OutputBuffer output_buffer;
  StringTable table;
  FastLoopSpace* space = nullptr;  // null on the plain path
};

// Takes the output, writes the present records and puts the X0 header into the output
// buffer.
void BeginPicture(EncoderState& state, Stream output, const PictureState& picture);

// The LZW step for one byte of the run-length stream: the first byte of the stream begins
// it; every later one goes on with the current string or writes its code.
void EncodeByte(EncoderState& state, std::uint8_t byte);

// Last code, flush, back-patch of the length word. Every step runs. 0, or the error code of
// the most recent step that failed since the picture was begun.
int FinishPicture(EncoderState& state);

// How many of the count (>= 1) bytes from pixels on equal the first, compared eight at a
// time.
inline std::uint32_t RunLength(const std::uint8_t* pixels, std::uint32_t count) {
  const std::uint64_t pattern = pixels[0] * std::uint64_t{0x0101010101010101};
  std::uint32_t run = 1;
  while (count - run >= 8) {
    if (const std::uint64_t differ = LoadLittle64(pixels + run) ^ pattern; differ != 0) {
      return run + static_cast<std::uint32_t>(std::countr_zero(differ)) / 8;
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

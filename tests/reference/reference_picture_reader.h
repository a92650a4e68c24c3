// The straightforward picture reader, kept as the reference that the fast reader in
// src/codec is checked against: every code's string is walked along its prefix chain onto
// the pending stack and handed out a byte at a time, codes are read a 16-bit word at a
// time. It reads from memory only and shares the records and ReadResult with the real one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/picture_reader.h"
#include "codec/picture_reader_internal.h"
#include "platform/file.h"
#include "common/image.h"

namespace mapkit::reference {

struct InputBuffer;
using RefillHook = void (*)(InputBuffer&);

struct InputBuffer {
  FileHandle handle;
  // In-memory source, used when handle is not open (tests and fuzzing).
  const std::uint8_t* memory = nullptr;
  std::size_t memory_size = 0;
  std::size_t memory_offset = 0;
  std::array<std::uint8_t, kInputBlockSize> bytes{};
  std::size_t position = kInputBlockSize;  // at the end: the next fetch refills
  RefillHook refill = nullptr;
};

struct DecoderState {
  std::uint8_t nibble_flag = 0;  // set: X1 packing
  std::uint8_t max_code_width = 0;
  std::uint8_t code_width = 9;
  std::uint16_t code_mask = 0x1FF;
  std::uint16_t next_number = 256;
  std::uint16_t previous_code = 0;
  std::uint8_t first_byte = 0;
  std::uint16_t bit_buffer = 0;
  std::uint8_t bits_left = 0;
  std::uint8_t run_count = 0;
  std::uint8_t run_byte = 0;
  std::uint16_t row_count = 0;
};

// The reader's own bounds, stated here rather than taken from the reader under test: 2,048
// dictionary entries, and a stack for the longest chain that ends (every entry) and the
// byte that a code equal to the next number adds.
inline constexpr std::size_t kReferenceDictionarySize = 2048;
inline constexpr std::size_t kReferencePendingStackSize = kReferenceDictionarySize + 1;

struct Dictionary {
  std::array<std::uint16_t, kReferenceDictionarySize> prefix{};
  std::array<std::uint8_t, kReferenceDictionarySize> suffix{};
};

struct PendingStack {
  std::array<std::uint8_t, kReferencePendingStackSize> bytes{};
  std::size_t size = 0;
};

// All of the reader's fixed storage; one instance per run, kept between calls.
struct ReferenceReader {
  InputBuffer input;
  DecoderState decoder;
  Dictionary dictionary;
  PendingStack pending;
  std::array<std::uint8_t, kMaxPictureWidth> row{};
  // The pixel chunk's width and height as the file gives them, also when refused.
  std::uint16_t header_width = 0;
  std::uint16_t header_height = 0;
};

ReadResult ReadPictureMemory(const std::uint8_t* data, std::size_t size, ImageBuffer& image,
                             std::uint16_t mode, ReferenceReader& reader, PictureState& picture);

}  // namespace mapkit::reference

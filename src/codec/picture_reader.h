// PictureReader: fills the chunk records and the picture size from a MAP file and, when
// asked, decodes the pixel rows into the image buffer. It never prints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "common/image.h"

namespace mapkit {

// Mode bit 0: decode the pixel rows; clear = read the chunks only.
inline constexpr std::uint16_t kDecodePixels = 1;

inline constexpr std::size_t kInputBlockSize = 512;
inline constexpr std::size_t kDictionarySize = 2048;
inline constexpr std::size_t kPendingStackSize = 2049;
inline constexpr std::uint16_t kNoPrefix = 0xFFFF;

struct InputBuffer;
using RefillHook = void (*)(InputBuffer&);

struct InputBuffer {
  FileHandle handle;
  // In-memory source, used when handle is not open (tests and fuzzing).
  const std::uint8_t* memory = nullptr;
  std::size_t memory_size = 0;
  std::size_t memory_offset = 0;
  std::array<std::uint8_t, kInputBlockSize> bytes;  // filled by every refill
  std::size_t position = kInputBlockSize;           // at the end: the next fetch refills
  RefillHook refill = nullptr;
  std::size_t blocks_fetched = 0;  // refills so far: bytes[0] is input offset 512 * (this - 1)
  bool read_failed = false;  // a read of the file failed; its bytes were taken as 0x00
  // In-memory source only: the content of a chunk, the pixel chunk's header or the codes
  // of the picture needed bytes past memory_size (a file cut short).
  bool cut_short = false;
};

struct DecoderState {
  std::uint8_t nibble_flag = 0;  // set: X1 packing
  std::uint16_t chunk_length = 0;
  std::uint8_t max_code_width = 0;
  std::uint8_t code_width = 9;
  std::uint16_t code_mask = 0x1FF;
  std::uint16_t next_number = 256;
  std::uint16_t previous_code = 0;
  std::uint8_t first_byte = 0;
  // Code stream bits not used yet, the next one at bit 0; bits_left of them are valid.
  std::uint64_t bit_buffer = 0;
  std::uint8_t bits_left = 0;
  std::uint8_t run_count = 0;
  std::uint8_t run_byte = 0;
  std::uint16_t row_count = 0;
};

// The stream window (below) holds the 256 single bytes at its start, then the most recent
// stream bytes; room is kept after them for the longest expansion and a short over-copy.
inline constexpr std::uint16_t kWindowSingles = 256;
inline constexpr std::uint16_t kWindowHistory = 32768;
inline constexpr std::uint16_t kWindowKeep = 8192;  // kept when the history is full
inline constexpr std::uint16_t kWindowOverCopy = 16;
inline constexpr std::size_t kWindowSize =
    kWindowSingles + kWindowHistory + kPendingStackSize + kWindowOverCopy;
inline constexpr std::uint16_t kNotInWindow = 0xFFFF;

// Filled when a pixel stream starts and as entries are made; never read before that.
struct Dictionary {
  std::array<std::uint16_t, kDictionarySize> prefix;
  std::array<std::uint8_t, kDictionarySize> suffix;
  // The length of the entry's string when it is fixed: the single bytes, and strings whose
  // prefix chain lies wholly within this block's earlier entries. 0 for the entries not
  // filled since the last reset and for those whose chain passes through one of them (only
  // a damaged stream makes those); their strings are walked along the chain every time.
  std::array<std::uint16_t, kDictionarySize> length;
  // Where a copy of a fixed string stands in the stream window, or kNotInWindow.
  std::array<std::uint16_t, kDictionarySize> offset;
};

// Scratch for walking a prefix chain: its bytes last to first. A chain that ends visits at
// most 2,048 entries, plus the one byte that a code equal to the next number adds.
struct PendingStack {
  std::array<std::uint8_t, kPendingStackSize> bytes;
  std::size_t size = 0;
};

// The stream bytes that the LZW layer has produced, oldest first. The bytes from read to
// write are the current string's bytes not handed out yet; those before read are history
// from which later codes copy their strings.
struct StreamWindow {
  std::array<std::uint8_t, kWindowSize> bytes;  // only bytes already written are read
  std::uint16_t read = kWindowSingles;
  std::uint16_t write = kWindowSingles;
  std::uint16_t previous_offset = kNotInWindow;  // where the last code's string begins
};

// All of the reader's fixed storage; one instance per run, kept between calls. Its arrays
// are not cleared when it is made: a run that reads no pixels never touches most of them.
struct PictureReader {
  InputBuffer input;
  DecoderState decoder;
  Dictionary dictionary;
  PendingStack pending;
  StreamWindow window;
  std::array<std::uint8_t, kMaxPictureWidth> row;
  // The pixel chunk's width and height as the file gives them, also when refused.
  std::uint16_t header_width = 0;
  std::uint16_t header_height = 0;
};

enum class ReadResult : std::uint16_t {
  kCannotOpen = 0,  // nothing changed
  kRead = 1,
  // Decode mode only: the pixel chunk does not fit the buffers; nothing was decoded and
  // width and height are 0 (header_width and header_height tell what the file said).
  kUnsupportedSize = 2,
  // ReadPictureFile only: a read of the file failed (not its end); what was read is in the
  // records and the image as far as it went, and must not be taken as the file.
  kReadError = 3,
};

ReadResult ReadPictureFile(const char* path, ImageBuffer& image, std::uint16_t mode,
                           PictureReader& reader, PictureState& picture);

// The same on bytes held in memory; bytes past size read as 0x00, as past a file's end.
// reader.input.cut_short tells whether the read needed any of them.
ReadResult ReadPictureMemory(const std::uint8_t* data, std::size_t size, ImageBuffer& image,
                             std::uint16_t mode, PictureReader& reader, PictureState& picture);

}  // namespace mapkit

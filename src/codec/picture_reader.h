// PictureReader: fills the chunk records and the picture size from a MAP file and, when
// asked, decodes the pixel rows into the image buffer. It never prints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/picture_reader_internal.h"
#include "common/image.h"
#include "common/stream.h"

namespace mapkit {

// Mode bit 0: decode the pixel rows; clear = read the chunks only.
inline constexpr std::uint16_t kDecodePixels = 1;

// All of the reader's fixed storage; one instance per run, kept between calls. Its arrays
// are not cleared when it is made: a run that reads no pixels never touches most of them.
// Callers read header_width, header_height and input.cut_short alone.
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
  // A read of the input failed (not its end); what was read is in the records and the
  // image as far as it went, and must not be taken as the file.
  kReadError = 3,
};

// Reads the MAP file that input holds from its current position; bytes past its end read as
// 0x00, and reader.input.cut_short tells whether the read needed any of them.
ReadResult ReadPictureStream(Stream input, ImageBuffer& image, std::uint16_t mode,
                             PictureReader& reader, PictureState& picture);

// The same on bytes held in memory.
ReadResult ReadPictureMemory(const std::uint8_t* data, std::size_t size, ImageBuffer& image,
                             std::uint16_t mode, PictureReader& reader, PictureState& picture);

}  // namespace mapkit

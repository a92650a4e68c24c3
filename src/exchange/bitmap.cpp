#include "bitmap.h"

#include <algorithm>

#include "common/little_endian.h"
#include "exchange/output_block.h"

namespace mapkit {

namespace {

using FileHeader = std::array<std::uint8_t, kBitmapFileHeaderSize>;
using InfoAndColourTable = std::array<std::uint8_t, kBitmapInfoHeaderSize + kBitmapColourTableSize>;

// The reader takes the rows in loads of as many whole rows as this holds (at least 51).
inline constexpr std::size_t kReaderBlockSize = 16384;

inline constexpr std::uint16_t kBitsPerPixel = 8;
inline constexpr std::uint32_t kUncompressed = 0;
inline constexpr std::uint32_t kColourTableEntries = 256;

std::size_t PaddedRowLength(std::size_t pixels) {
  return (pixels + 3) / 4 * 4;
}

std::int32_t GetI32(const std::uint8_t* at) {
  return static_cast<std::int32_t>(GetLittle32(at));
}

bool WriteExactly(Stream handle, const void* bytes, std::size_t count) {
  return StreamWrite(handle, bytes, count) == static_cast<long>(count);
}

bool ReadExactly(Stream handle, void* bytes, std::size_t count) {
  return StreamRead(handle, bytes, count) == static_cast<long>(count);
}

// ---- Writer ----

FileHeader MakeFileHeader(std::uint32_t file_size) {
  FileHeader header{};
  header[0] = 'B';
  header[1] = 'M';
  PutLittle32(&header[2], file_size);
  PutLittle32(&header[10], kBitmapPixelOffset);
  return header;
}

void FillInfoHeader(std::uint8_t* info, std::uint16_t width, std::uint16_t height) {
  PutLittle32(&info[0], kBitmapInfoHeaderSize);
  PutLittle32(&info[4], width);
  PutLittle32(&info[8], height);
  PutLittle16(&info[12], 1);
  PutLittle16(&info[14], kBitsPerPixel);
  PutLittle32(&info[16], kUncompressed);
  PutLittle32(&info[32], kColourTableEntries);
  PutLittle32(&info[36], kColourTableEntries);
}

// 6-bit components become 8-bit ones by a shift within the byte, so 63 gives 252.
std::uint8_t ScaleComponent(std::uint8_t component) {
  return static_cast<std::uint8_t>(component << 2);
}

// Entries outside first_index..last_index stay four zero bytes.
void FillColourTable(std::uint8_t* table, const M0Record& m0) {
  for (int i = m0.first_index; i <= m0.last_index; ++i) {
    const std::uint8_t* rgb = &m0.palette[3 * static_cast<std::size_t>(i)];
    std::uint8_t* entry = &table[4 * static_cast<std::size_t>(i)];
    entry[0] = ScaleComponent(rgb[2]);
    entry[1] = ScaleComponent(rgb[1]);
    entry[2] = ScaleComponent(rgb[0]);
  }
}

InfoAndColourTable MakeInfoAndColourTable(std::uint16_t width, std::uint16_t height,
                                          const M0Record& m0) {
  InfoAndColourTable bytes{};
  FillInfoHeader(bytes.data(), width, height);
  FillColourTable(bytes.data() + kBitmapInfoHeaderSize, m0);
  return bytes;
}

// Appends row index of the output shape and its padding. A shape that reaches past the image
// buffer never comes from ImageOutput; its missing bytes go out as zeros.
bool PutOutputRow(OutputBlock& block, const ImageBuffer& image, std::uint16_t row_length,
                  std::size_t index) {
  const std::size_t padded = PaddedRowLength(row_length);
  const std::size_t start = index * row_length;
  const std::size_t available = start < image.bytes.size() ? image.bytes.size() - start : 0;
  const std::size_t copied = std::min<std::size_t>(row_length, available);
  return PutOutput(block, image.bytes.data() + start, copied) &&
         PutOutput(block, nullptr, padded - copied);
}

// Bottom row first; stops at the first write that comes up short.
bool PutRows(OutputBlock& block, const ImageBuffer& image, std::uint16_t row_length,
             std::uint16_t row_count) {
  for (std::size_t index = row_count; index-- > 0;) {
    if (!PutOutputRow(block, image, row_length, index)) return false;
  }
  return true;
}

// Rewrites the file header with bfSize set to everything written so far.
bool PatchFileSize(Stream handle) {
  const long long written = StreamPosition(handle);
  if (written < 0 || StreamSeek(handle, 0) != 0) return false;
  const FileHeader header = MakeFileHeader(static_cast<std::uint32_t>(written));
  return WriteExactly(handle, header.data(), header.size());
}

// ---- Reader ----

struct BitmapHeader {
  std::uint32_t pixel_offset = 0;  // bfOffBits
  std::uint32_t info_size = 0;     // biSize
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = 0;
};

inline constexpr std::size_t kHeaderBytesRead = kBitmapFileHeaderSize + kBitmapInfoHeaderSize;

// Reads the file header and the first 40 bytes of the info header, which hold every field
// used here. The signature and biSize are checked before more is read.
BitmapStatus ReadHeader(Stream handle, BitmapHeader& header) {
  std::array<std::uint8_t, kHeaderBytesRead> bytes{};
  if (!ReadExactly(handle, bytes.data(), kBitmapFileHeaderSize)) return BitmapStatus::kReadError;
  if (bytes[0] != 'B' || bytes[1] != 'M') return BitmapStatus::kUnsupportedFormat;
  header.pixel_offset = GetLittle32(&bytes[10]);

  std::uint8_t* info = &bytes[kBitmapFileHeaderSize];
  if (!ReadExactly(handle, info, 4)) return BitmapStatus::kReadError;
  header.info_size = GetLittle32(info);
  if (header.info_size < kBitmapInfoHeaderSize ||
      header.pixel_offset < std::uint64_t{kBitmapFileHeaderSize} + header.info_size) {
    return BitmapStatus::kUnsupportedFormat;
  }
  if (!ReadExactly(handle, info + 4, kBitmapInfoHeaderSize - 4)) return BitmapStatus::kReadError;
  header.width = GetI32(&info[4]);
  header.height = GetI32(&info[8]);
  header.bit_count = GetLittle16(&info[14]);
  header.compression = GetLittle32(&info[16]);
  if (header.bit_count != kBitsPerPixel || header.compression != kUncompressed) {
    return BitmapStatus::kUnsupportedFormat;
  }
  return BitmapStatus::kRead;
}

// Heights are bounded first so that the product in PictureFits cannot wrap.
bool CanHoldPicture(std::int32_t width, std::int32_t height) {
  if (width < 0 || height < 0 || static_cast<std::uint32_t>(height) > kImageBufferSize) {
    return false;
  }
  return PictureFits(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

// Reads and drops count bytes through scratch; works on any handle, seekable or not.
bool SkipBytes(Stream handle, std::uint64_t count, std::uint8_t* scratch,
               std::size_t scratch_size) {
  while (count > 0) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch_size));
    if (!ReadExactly(handle, scratch, chunk)) return false;
    count -= chunk;
  }
  return true;
}

// Rows are stored bottom-up; each stored row drops its padding. They are read in loads of
// whole rows through block; when a load comes up short, the whole rows that did arrive are
// kept.
bool ReadRows(Stream handle, ImageBuffer& image, std::uint16_t width, std::uint16_t height,
              std::uint8_t* block, std::size_t block_size) {
  if (height == 0) return true;
  const std::size_t padded = PaddedRowLength(width);
  const std::size_t rows_per_load = block_size / padded;
  std::size_t index = height;
  while (index > 0) {
    const std::size_t rows = std::min(index, rows_per_load);
    const long got = StreamRead(handle, block, rows * padded);
    const std::size_t whole = got > 0 ? static_cast<std::size_t>(got) / padded : 0;
    for (std::size_t i = 0; i < whole; ++i) {
      --index;
      std::copy_n(block + i * padded, width,
                  image.bytes.begin() + static_cast<std::ptrdiff_t>(index * width));
    }
    if (whole != rows) return false;
  }
  return true;
}

}  // namespace

OutputResult BitmapWriter(Stream handle, const ImageBuffer& image, std::uint16_t row_length,
                          std::uint16_t row_count, const M0Record& m0) {
  // The whole size goes in at once, so that a pipe or a FIFO, which cannot seek back, gets
  // a complete bitmap.
  const std::uint32_t size = kBitmapPixelOffset + static_cast<std::uint32_t>(
                                                      PaddedRowLength(row_length) * row_count);
  const FileHeader file_header = MakeFileHeader(size);
  const InfoAndColourTable info = MakeInfoAndColourTable(row_length, row_count, m0);
  OutputBlock block;
  block.handle = handle;
  const bool body_written = PutOutput(block, file_header.data(), file_header.size()) &&
                            PutOutput(block, info.data(), info.size()) &&
                            PutRows(block, image, row_length, row_count) && FlushOutputBlock(block);
  // After a failed write the size is patched, so that it tells what the file holds.
  if (!body_written) (void)PatchFileSize(handle);
  return body_written ? OutputResult::kWritten : OutputResult::kWriteFailed;
}

BitmapReadResult BitmapReader(Stream handle, ImageBuffer& image, PictureState& picture) {
  BitmapHeader header;
  if (const BitmapStatus status = ReadHeader(handle, header); status != BitmapStatus::kRead) {
    return {status};
  }
  BitmapReadResult result{BitmapStatus::kRead, header.width, header.height};
  if (!CanHoldPicture(header.width, header.height)) {
    result.status = BitmapStatus::kUnsupportedSize;
    return result;
  }

  std::array<std::uint8_t, kReaderBlockSize> block;
  if (!SkipBytes(handle, header.pixel_offset - kHeaderBytesRead, block.data(), block.size())) {
    result.status = BitmapStatus::kReadError;
    return result;
  }
  picture.width = static_cast<std::uint16_t>(header.width);
  picture.height = static_cast<std::uint16_t>(header.height);
  if (!ReadRows(handle, image, picture.width, picture.height, block.data(), block.size())) {
    result.status = BitmapStatus::kReadError;
  }
  return result;
}

}  // namespace mapkit

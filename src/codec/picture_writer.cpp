// The picture writer.
//
// The plain way to code a picture hands every byte of the run-length stream (CutRuns and
// EncodeRun make it) to EncodeByte: look (current string, byte) up in the string table, go
// on with the longer string when it is there, otherwise add it and write the current
// string's code. StepString, AddString and PutCode are that step (picture_writer_parts.h).
// The fast loop (EncodePixels, picture_writer_fast.cpp) is built of the same pieces and does
// less of the work around them:
//
// - The string table is keyed on prefix code << 8 | byte. Beside each key, at the same
//   index of a second array, stands the string's code << 5 in 16 bits, the form the current
//   string is kept in: a string found costs a compare and a load, and the next key is one
//   lea away. 8,192 slots (under a quarter ever taken), a multiplicative hash, linear
//   probing with the second slot looked at in line; a reset clears the 32 KB of keys with
//   wide stores. A string that is not found ends, and the next one begins with the byte
//   itself, so that the next key does not wait for the look-up. Only the codes written are
//   binding: they are held to the word-sum writer in tests/reference byte for byte.
// - The run-length stream is cut into a buffer first, a piece at a time: 6 KB after the
//   last 2 KB of the piece before, 8 KB in all where a picture of 0x90s makes 128 KB.
//   Sixteen pixels go in at once where none is 0x90 or begins four equal pixels, and a run
//   of 4 to 255 as one escape.
// - The jump along a longer string: where the strings lately made are long, the stream
//   goes through EncodeJumpingStretch, which records where in the stream each string it
//   makes stands and, by the code of each string of two bytes, the newest longer one that
//   begins with it. Once the current string has its second byte, the stream from its start
//   is compared 16 bytes at a time with that longer string, and on a match the walk goes
//   straight to its end: every prefix of a string in the table is in the table, so the
//   byte-by-byte walk would have got there. The choice between the two loops is made every
//   1,024 bytes; on random pictures and gradients, whose strings are short, the jumps are
//   not taken.
// - The loops copy their state (LiveEncoder) into a local whole, so that it stays in
//   registers, take two bytes a round, and store code bits four bytes at a time.
// - The stream buffer and the string places are the fast loop's alone (FastLoopSpace, 24 KiB)
//   and the caller keeps them, so that the writer's own stack, the table and the output
//   buffer, is about 50 KB: the library's calls stay within a thread of 64 KiB. Without them
//   the picture takes the plain path.
//
// MAP_NO_SSE2 builds the portable form of the 16-pixel tests, the 16-byte compares and the
// wide fills, 8 bytes at a time, which the tests build too. What each part is worth,
// measured by bench/instructions.sh, is told in bench/gains.md.

#include "picture_writer.h"

#include <cerrno>
#include <cstring>

#include "codec/picture_writer_parts.h"
#include "common/records.h"

namespace mapkit {
namespace writer_parts {

namespace {

// ---- Output ----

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

void StoreByte(EncoderState& state, std::uint8_t byte) {
  LiveEncoder& e = state.live;
  *e.out++ = byte;
  if (e.out == LoadEnd(state)) {
    WriteLoad(state, kOutputBufferSize);
    e.out = state.output_buffer.bytes.data();
  }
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
  WriteLoad(state, static_cast<std::size_t>(e.out - state.output_buffer.bytes.data()));
  e.out = state.output_buffer.bytes.data();
}

template <std::size_t N>
void WriteRecord(EncoderState& state, std::array<std::uint8_t, N> bytes) {
  // The whole chunk goes out, so its length word says so, whatever length it was read with.
  PutLittle16(bytes.data() + 2, static_cast<std::uint16_t>(N - 4));
  WriteChecked(state, bytes.data(), bytes.size());
}

}  // namespace

std::uint8_t* WriteFullLoad(EncoderState& state, const std::uint8_t* out) {
  WriteLoad(state, kOutputBufferSize);
  const auto past = static_cast<std::size_t>(out - LoadEnd(state));
  std::memcpy(state.output_buffer.bytes.data(), LoadEnd(state), past);
  return state.output_buffer.bytes.data() + past;
}

}  // namespace writer_parts

using namespace writer_parts;

void EncodeByte(EncoderState& state, std::uint8_t byte) {
  LiveEncoder& e = state.live;
  if (state.first_byte) {
    state.first_byte = false;
    e.current = std::uint32_t{byte} << kCodeShift;
    StoreByte(state, kMaxCodeWidth);
    ResetStringTable(state);
    StartBlock(e);
    return;
  }
  StepString(state, e, byte);
}

void BeginPicture(EncoderState& state, Stream output, const PictureState& picture) {
  state.output = output;
  state.live = LiveEncoder{};
  state.live.table = &state.table;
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
  state.live.out = buffer.bytes.data() + 8;
}

int FinishPicture(EncoderState& state) {
  if (!state.first_byte) PutCode(state, state.live, state.live.current >> kCodeShift);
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

namespace {

// Every byte of the run-length stream through EncodeByte.
void EncodePixelsPlainly(EncoderState& state, const std::uint8_t* pixels, std::uint32_t count) {
  CutRuns(pixels, count, [&state](std::uint32_t run, std::uint8_t value) {
    EncodeRun(run, value, [&state](std::uint8_t byte) { EncodeByte(state, byte); });
  });
}

}  // namespace

int WritePictureStream(Stream output, const ImageBuffer& image, const PictureState& picture,
                       FastLoopSpace* space) {
  const std::uint32_t count = std::uint32_t{picture.width} * picture.height;
  if (count > kImageBufferSize) return EINVAL;
  // About 50 KB of stack, the string table and the output buffer: the codec obtains no
  // memory of its own.
  EncoderState state;
  BeginPicture(state, output, picture);
#if MAP_WRITER_FAST_LOOP
  state.space = space;
  if (space != nullptr && count != 0) {
    EncodePixels(state, image.bytes.data(), count);
    return FinishPicture(state);
  }
#else
  static_cast<void>(space);
#endif
  EncodePixelsPlainly(state, image.bytes.data(), count);
  return FinishPicture(state);
}

}  // namespace mapkit

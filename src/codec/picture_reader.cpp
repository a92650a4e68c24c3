// The picture reader.
//
// Words of its own, beside LZW's (code, string, prefix, suffix, entry, next number) and the
// run-length layer's (escape, run, run byte):
// - hand out: pass a stream byte on to the run-length layer, which turns it into pixels;
// - window: the stream bytes produced so far, from which later strings are copied;
// - fixed string: a string known to stand whole in the window (offset and length);
// - entry in the making: the entry the next code completes, numbered the next number;
// - slide: the move of the window's newest bytes to its start when its history is full;
// - limit and stop: how far the fast loop may read, and where it looks at that and at a
//   wider code.
//
// Decoding LZW the plain way walks each code's prefix chain, last byte first, onto a stack
// and hands the bytes out from there: a step per byte, through two tables. This reader
// copies strings instead, from the stream window, and hands out the run-length layer from
// there in a pass of its own:
//
// - The window holds the 256 single bytes and then the stream bytes the LZW layer has
//   produced, oldest first. Every code's string is appended to it; the bytes from read to
//   write are not handed out yet, those before read are history that later codes copy from.
// - A fixed string is one whose bytes are known to stand together in the window: a single
//   byte, or the entry made after a code whose own string is fixed, which is that string
//   with the next string's first byte, already written right behind it. Its offset and
//   length per entry make the copy one 16-byte move when short, one memcpy when long. Only
//   a damaged stream makes strings that are not fixed (a chain through entries the block
//   has not made); those are walked along their chain as before.
// - An entry's offset and length are those of the previous code's string, plus one byte, so
//   they are written as soon as that code is read (StartEntry); the next code adds its first
//   byte (FinishEntry), which the fast loop leaves out: a fixed string in the window has its
//   last byte there (SuffixOf), written down only before it leaves the window or its entry
//   is forgotten. A code may name the entry in the making: its string is the previous one
//   and that one's first byte, which is copied last.
// - When the window's history is full it slides: the newest kWindowKeep bytes move to its
//   start and the offsets are renumbered; strings that lay before them are walked again the
//   next time (and then written anew), so nothing is lost but time. It is what keeps the
//   window at 35 KB, under the 64,000 bytes of a whole picture's stream and more, for the
//   peak memory of a run.
// - Escape marks: a fixed string that holds a run escape has kHoldsEscape in its
//   length, carried from entry to entry as strings grow. Only such strings can stand for
//   more pixels than bytes, and it keeps the fast loop exact: it reads a code only while the
//   bytes not handed out stand for fewer pixels than are left (LoweredLimit), so it never
//   reads a code past the picture's last, and the state carried into the next file is the
//   plain path's.
// - The fast loop (ExpandFixedCodes) appends string after string to the window while each
//   names a fixed string in it; the run-length pass (RunLengthPass) then hands the window's
//   bytes out 16 at a time up to the next escape, runs and stretches of 90 00 pairs at once.
//   Besides the code's own kind, the loop tests one thing a code: whether the bit buffer
//   holds the next code. Widening and the limit are looked at only when it does not
//   (LoopControl): far from both, that stop just tops the buffer up; near either, the loop keeps
//   back all but one code's bits, so that it stops after every code. The block's last code
//   goes through the plain path, which ends the block. Everything else (an escape pair or
//   run the output cannot finish, a damaged stream, the first code of a block after an entry
//   it forgot, X1 pixels) goes through the plain path, made of the same pieces: TopUpBits,
//   StartEntry and FinishEntry, CountEntry and WidenWhenFull, EndBlock, SlideWhenFull.
//   MAP_READER_FAST_LOOP=0 leaves the fast loop and the pass out.
// - A block ends when its widest code is used up; the next block reads one entry of the
//   old one, the last code's, which its first entry takes as prefix. That entry alone is
//   forgotten (EndBlock); every other is made anew before it is read. Clearing all of
//   them instead cost 16 % of a random picture's decode.
//
// What each part is worth, measured by bench/instructions.sh, is told in bench/gains.md.

#include "picture_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/map_format.h"
#include "codec/picture_reader_parts.h"
#include "common/check.h"
#include "common/little_endian.h"

namespace mapkit {

// The parts the fast loop shares that are not inline (picture_reader_parts.h).
namespace reader_parts {

void RefillInput(InputBuffer& input) {
  input.position = 0;
  ++input.blocks_fetched;
  const long got = StreamRead(input.source, input.bytes.data(), kInputBlockSize);
  if (got < 0) input.read_failed = true;
  const std::size_t filled = got < 0 ? 0 : static_cast<std::size_t>(got);
  input.delivered += filled;
  std::fill(input.bytes.begin() + static_cast<std::ptrdiff_t>(filled), input.bytes.end(),
            std::uint8_t{0});
}

[[gnu::noinline]] Bits TopUpAtBlockEnd(InputBuffer& input, Bits bits) {
  while (bits.left <= 48) {
    bits.buffer |= std::uint64_t{FetchWord(input)} << bits.left;
    bits.left += 16;
  }
  return bits;
}

[[gnu::noinline]] void SlideHistory(StreamWindow& window, Dictionary& dictionary, unsigned cut,
                                    unsigned next_number) {
  MAP_CHECK(cut > kWindowSingles && next_number <= kDictionarySize);
  for (unsigned i = kSingleByteCodes; i < next_number; ++i) {
    const unsigned offset = dictionary.offset[i];
    if (offset < cut) {
      // A string in the window is fixed (KeepSuffix without its tests).
      const unsigned length = dictionary.length[i];
      MAP_CHECK(StringLength(length) != 0 && (length & kOutOfWindow) == 0);
      dictionary.suffix[i] = window.bytes[offset + StringLength(length) - 1];
      dictionary.length[i] = static_cast<std::uint16_t>(length | kOutOfWindow);
    }
    dictionary.offset[i] = static_cast<std::uint16_t>(Renumbered(offset, cut));
  }
  std::memmove(window.bytes.data() + kWindowSingles, window.bytes.data() + cut, kWindowKeep);
}

}  // namespace reader_parts

namespace {

using namespace reader_parts;

// ---- Input ----

// How many input bytes the word fetch has handed out so far.
std::uint64_t BytesFetched(const InputBuffer& input) {
  if (input.blocks_fetched == 0) return 0;
  return std::uint64_t{input.blocks_fetched - 1} * kInputBlockSize + input.position;
}

// Marks a read whose first `needed` bytes reach past those the source delivered.
void NoteNeededBytes(InputBuffer& input, std::uint64_t needed) {
  if (needed > input.delivered) input.cut_short = true;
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
bool ReadChunks(PictureReader& reader, PictureState& picture) {
  InputBuffer& input = reader.input;
  for (;;) {
    const std::uint16_t tag = FetchWord(input);
    if ((tag & 0xFF) == kPixelTagByte) {
      reader.decoder.nibble_flag = static_cast<std::uint8_t>((tag >> 8) & 1);
      (void)FetchWord(input);  // the chunk's length, which the code stream does not need
      reader.header_width = FetchWord(input);
      reader.header_height = FetchWord(input);
      NoteNeededBytes(input, BytesFetched(input));
      picture.width = reader.header_width;
      picture.height = reader.header_height;
      return true;
    }
    if (tag == kTagM0) {
      ReadChunkContent(input, picture.m0, tag);
    } else if (tag == kTagE0) {
      ReadChunkContent(input, picture.e0, tag);
    } else {
      return false;
    }
    NoteNeededBytes(input, BytesFetched(input));
  }
}

// ---- The pieces both paths are made of ----

// The single bytes never change once set: entries are only ever filled from 256 on.
void SetUpSingleBytes(Dictionary& dictionary) {
  for (std::uint16_t i = 0; i < kSingleByteCodes; ++i) {
    dictionary.prefix[i] = kNoPrefix;
    dictionary.suffix[i] = static_cast<std::uint8_t>(i);
    dictionary.length[i] = i == kRunEscape ? 1 | kHoldsEscape : 1;
    dictionary.offset[i] = i;  // the single bytes at the window's start
  }
}

// Every entry above the single bytes, as a new stream finds them: not made.
void ClearEntries(Dictionary& dictionary) {
  const auto begin = std::ptrdiff_t{kSingleByteCodes};
  std::fill(dictionary.prefix.begin() + begin, dictionary.prefix.end(), kNoPrefix);
  std::fill(dictionary.length.begin() + begin, dictionary.length.end(), std::uint16_t{0});
  std::fill(dictionary.offset.begin() + begin, dictionary.offset.end(), kNotInWindow);
}

void StartPixelStream(PictureReader& reader, const PictureState& picture) {
  if (picture.width == 0 && picture.height == 0) return;
  DecoderState& s = reader.decoder;
  s.run_count = 0;
  s.run_byte = 0;
  std::uint8_t* const bytes = reader.window.bytes.data();
  for (std::uint16_t i = 0; i < kWindowSingles; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  s.read = kWindowSingles;
  s.lzw.write = kWindowSingles;
  s.lzw.previous_offset = kNotInWindow;  // the last code's string was not written here
  const std::uint16_t word = FetchWord(reader.input);
  s.max_code_width = std::min<unsigned>(word & 0xFF, kMaxCodeWidth);
  s.lzw.bit_buffer = word >> 8;  // the high byte is the stream's first 8 bits
  s.lzw.bits_left = 8;
  // Every entry is cleared once per stream: entries not made yet have no copy in the window.
  // The last code's entry can still be read, through entry 256, as the block end forgets it.
  if (s.lzw.previous_code >= kSingleByteCodes) {
    KeepSuffix(reader.dictionary, bytes, s.lzw.previous_code);
  }
  SetUpSingleBytes(reader.dictionary);
  ClearEntries(reader.dictionary);
  StartBlock(s.lzw);
}

// ---- The plain path ----

// Walks the prefix chain from x onto the pending stack (above reserved bytes already on
// it), then writes the walked bytes to out first to last. A damaged stream can give a chain
// that loops; the walk stops at the stack's bound. Returns the number written.
[[gnu::noinline]] unsigned WalkChain(const Dictionary& dictionary, const std::uint8_t* bytes,
                                     PendingStack& pending, unsigned x, std::size_t reserved,
                                     std::uint8_t* out) {
  std::size_t size = reserved;
  while (dictionary.prefix[x] != kNoPrefix && size < kPendingStackSize - 1) {
    pending.bytes[size++] = SuffixOf(dictionary, bytes, x);
    x = dictionary.prefix[x];
  }
  pending.bytes[size++] = SuffixOf(dictionary, bytes, x);
  unsigned count = 0;
  while (size > reserved) out[count++] = pending.bytes[--size];
  return count;
}

// Writes the string of entry source at start in the window, with reserved bytes kept after
// it, and returns its length. A fixed string is copied from where it stands in the window;
// any other is walked, and a fixed one that had left the window stands at start from now on.
inline unsigned WriteString(PictureReader& reader, unsigned source, std::size_t reserved,
                            unsigned start) {
  Dictionary& dictionary = reader.dictionary;
  std::uint8_t* const bytes = reader.window.bytes.data();
  std::uint8_t* const out = bytes + start;
  if (source < kSingleByteCodes) {
    out[0] = static_cast<std::uint8_t>(source);
    return 1;
  }
  const unsigned length = StringLength(dictionary.length[source]);
  const unsigned from = dictionary.offset[source];
  if (length != 0 && from != kNotInWindow) {
    // The copy lies wholly before out; a short one goes as one fixed-size move.
    if (length <= kWindowOverCopy && start - from >= kWindowOverCopy) {
      std::memcpy(out, bytes + from, kWindowOverCopy);
    } else {
      std::memcpy(out, bytes + from, length);
    }
    return length;
  }
  const unsigned produced = WalkChain(dictionary, bytes, reader.pending, source, reserved, out);
  if (length != 0) {
    dictionary.offset[source] = static_cast<std::uint16_t>(start);
    dictionary.length[source] &= ~kOutOfWindow;
  }
  return produced;
}

// Reads one code and appends its string to the window (whose current string is used up).
// A fixed string is copied from where it stands in the window; any other is walked.
inline void ExpandNextCode(PictureReader& reader, DecoderState& state) {
  Dictionary& dictionary = reader.dictionary;
  std::uint8_t* const bytes = reader.window.bytes.data();
  LiveState& s = state.lzw;
  if (SlideWhenFull(reader, s)) state.read = s.write;

  const unsigned code = ReadCode(reader.input, s);
  // A code at or above the next number (above it only in a damaged stream) stands for the
  // string of the previous code followed by that string's first byte.
  const bool beyond = code >= s.next_number;
  const unsigned current = beyond ? s.next_number : code;
  const unsigned source = beyond ? s.previous_code : code;

  const unsigned start = s.write;
  MAP_CHECK(start + kPendingStackSize + kWindowOverCopy <= kWindowSize);
  std::uint8_t* out = bytes + start;
  unsigned produced = WriteString(reader, source, beyond ? 1 : 0, start);
  const std::uint8_t first = out[0];
  if (beyond) out[produced++] = state.first_byte;
  state.first_byte = first;
  const unsigned previous_length = dictionary.length[s.previous_code];
  if (previous_length != 0) {
    // At a stream's start the previous string (of the file before) is not in the window.
    const unsigned out_of_window = s.previous_offset == kNotInWindow ? kOutOfWindow : 0u;
    MakeEntry(dictionary, s, current, first, start, produced,
              GrownLength(previous_length, first) | out_of_window, s.previous_offset);
  } else {
    MakeEntry(dictionary, s, current, first, start, produced, 0, kNotInWindow);
  }
  // Below 9 bits the block ends after every code.
  if (CountEntry(s, state.max_code_width) || state.max_code_width < kNarrowestCodeWidth) {
    EndBlock(dictionary, bytes, s);
  }
}

inline std::uint8_t NextStreamByte(PictureReader& reader, DecoderState& s) {
  if (s.read == s.lzw.write) ExpandNextCode(reader, s);
  return reader.window.bytes[s.read++];
}

template <bool kPacked>
inline std::uint8_t* Put(std::uint8_t* out, std::uint8_t b) {
  if constexpr (kPacked) {
    out[0] = b & 0x0F;
    out[1] = static_cast<std::uint8_t>(b >> 4);
    return out + 2;
  } else {
    *out = b;
    return out + 1;
  }
}

template <bool kPacked>
inline std::uint8_t* PutRun(std::uint8_t* out, std::uint8_t b, unsigned count) {
  if constexpr (kPacked) {
    for (unsigned i = 0; i < count; ++i) out = Put<true>(out, b);
    return out;
  } else {
    std::memset(out, b, count);
    return out + count;
  }
}

// ---- The run-length layer over the stream ----

// The rest of a run that the last escape pair began, as far as count goes.
template <bool kPacked>
inline std::uint8_t* PutPendingRun(DecoderState& s, std::uint8_t* out, unsigned& count) {
  const unsigned n = std::min<unsigned>(s.run_count, count);
  s.run_count = static_cast<std::uint8_t>(s.run_count - n);
  count -= n;
  return PutRun<kPacked>(out, s.run_byte, n);
}

// One byte of the layer from the stream: a plain byte, an escaped 0x90, or the first of a
// run (the rest waits in run_count).
template <bool kPacked>
inline void DecodeOneByte(PictureReader& reader, DecoderState& s, std::uint8_t*& out) {
  std::uint8_t b = NextStreamByte(reader, s);
  const bool plain = b != kRunEscape;
  if (!plain) {
    const std::uint8_t n = NextStreamByte(reader, s);
    if (n == 0) {
      s.run_byte = kRunEscape;
    } else {
      s.run_count = static_cast<std::uint8_t>(RunRepeats(n) - 1);  // one taken now
      b = s.run_byte;
    }
  } else {
    s.run_byte = b;
  }
  out = Put<kPacked>(out, b);
}

// What the current string still holds of plain bytes and escaped 0x90s, in one stretch, as
// far as count goes.
template <bool kPacked>
inline std::uint8_t* DecodeCurrentString(const std::uint8_t* bytes, DecoderState& s,
                                         std::uint8_t* out, unsigned& count) {
  const std::uint8_t* in = bytes + s.read;
  const std::uint8_t* const end = bytes + s.lzw.write;
  while (count != 0 && in != end) {
    const std::uint8_t c = *in;
    if (c != kRunEscape) {
      s.run_byte = c;
      out = Put<kPacked>(out, c);
      ++in;
      --count;
      continue;
    }
    if (end - in < 2 || in[1] != 0) break;
    s.run_byte = kRunEscape;
    if constexpr (!kPacked) {
      if (end - in >= 16 && count >= 8 && EightEscapedPairs(in)) {
        std::memset(out, kRunEscape, 8);
        out += 8;
        in += 16;
        count -= 8;
        continue;
      }
    }
    out = Put<kPacked>(out, kRunEscape);
    in += 2;
    --count;
  }
  s.read = static_cast<unsigned>(in - bytes);
  return out;
}

// Produces count bytes of the run-length layer into out (two pixels each for X1).
template <bool kPacked>
void DecodeBytes(PictureReader& reader, std::uint8_t* out, unsigned count) {
  DecoderState s = reader.decoder;
  const std::uint8_t* const bytes = reader.window.bytes.data();
  while (count != 0) {
    if (s.run_count != 0) {
      out = PutPendingRun<kPacked>(s, out, count);
      continue;
    }
#if MAP_READER_FAST_LOOP
    if constexpr (!kPacked) {
      // The bytes in the window go out through the run-length pass; then the fast loop adds
      // what it can, and the plain step below takes what both leave.
      if (s.read != s.lzw.write) {
        const Stretch stretch =
            RunLengthPass(bytes + s.read, bytes + s.lzw.write, out, out + count, s.run_byte);
        count -= static_cast<unsigned>(stretch.out - out);
        out = stretch.out;
        s.read = static_cast<unsigned>(stretch.at - bytes);
        s.run_byte = stretch.run_byte;
        if (count == 0) break;
      }
      if (s.lzw.write - s.read <= 1) {
        if (count > 1) {
          const unsigned write = s.lzw.write;
          reader.decoder = s;
          ExpandFixedCodes(reader, count);
          s = reader.decoder;
          if (s.lzw.write != write) continue;  // the new bytes go through the pass
        }
      }
    }
#endif
    DecodeOneByte<kPacked>(reader, s, out);
    --count;
    // Unless a run goes on, the rest of the current string follows in one stretch.
    if (s.run_count == 0) out = DecodeCurrentString<kPacked>(bytes, s, out, count);
  }
  reader.decoder = s;
}

ReadResult ReadOpenedPicture(ImageBuffer& image, std::uint16_t mode, PictureReader& reader,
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
  StartPixelStream(reader, picture);
  if (!decode) return ReadResult::kRead;
  if (reader.decoder.nibble_flag == 0) {
    // The rows follow one another in the image and the state goes on from row to row, so
    // they are decoded as one stretch.
    DecodeBytes<false>(reader, image.bytes.data(), std::uint32_t{picture.width} * picture.height);
    return ReadResult::kRead;
  }
  // X1 rows: (width + 1) / 2 bytes each. The run, the current string and the rest of the
  // state go on into the next row; an odd row's padding pixel lands in the row buffer, not
  // in the image.
  for (std::uint32_t r = 0; r < picture.height; ++r) {
    DecodeBytes<true>(reader, reader.row.data(), (picture.width + 1u) / 2);
    std::memcpy(image.bytes.data() + std::size_t{r} * picture.width, reader.row.data(),
                picture.width);
  }
  return ReadResult::kRead;
}

}  // namespace

ReadResult ReadPictureStream(Stream input, ImageBuffer& image, std::uint16_t mode,
                             PictureReader& reader, PictureState& picture) {
  InputBuffer& in = reader.input;
  in.source = input;
  in.position = kInputBlockSize;
  in.blocks_fetched = 0;
  in.delivered = 0;
  in.read_failed = false;
  in.cut_short = false;
  const ReadResult result = ReadOpenedPicture(image, mode, reader, picture);
  if (result == ReadResult::kRead && (mode & kDecodePixels) != 0 && picture.width != 0 &&
      picture.height != 0) {
    // The bit buffer holds the fetched bits that no code has used.
    const std::uint64_t bits_used = BytesFetched(in) * 8 - reader.decoder.lzw.bits_left;
    NoteNeededBytes(in, (bits_used + 7) / 8);
  }
  in.source = Stream();
  return in.read_failed ? ReadResult::kReadError : result;
}

ReadResult ReadPictureMemory(const std::uint8_t* data, std::size_t size, ImageBuffer& image,
                             std::uint16_t mode, PictureReader& reader, PictureState& picture) {
  MemoryFile memory;
  memory.source = data;
  memory.size = size;
  return ReadPictureStream(Stream(memory), image, mode, reader, picture);
}

}  // namespace mapkit

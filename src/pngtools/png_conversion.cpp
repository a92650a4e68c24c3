#include "pngtools/png_conversion.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "pngtools/records_chunk.h"

namespace pngtools {

namespace {

// Frees the libspng context on every way out of a conversion, the early refusals included.
struct ContextDeleter {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Ancillary chunks larger than this, or more of them together, are refused rather than
// held: no picture a MAP file can hold needs them.
constexpr std::size_t kChunkSizeLimit = 1U << 20U;
constexpr std::size_t kChunkCacheLimit = 8U << 20U;

// ---- Writing

std::size_t PixelCount(const mapkit_picture& picture) {
  return std::size_t{picture.width} * picture.height;
}

unsigned LargestIndex(const mapkit_picture& picture) {
  std::uint8_t largest = 0;
  const std::size_t pixels = PixelCount(picture);
  for (std::size_t i = 0; i < pixels; ++i) largest = std::max(largest, picture.pixels[i]);
  return largest;
}

// The fewest bits a pixel that hold every index below entries.
std::uint8_t BitDepthFor(unsigned entries) {
  return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
}

// One byte a pixel into rows of depth bits a pixel, each row starting on a byte.
std::vector<std::uint8_t> PackIndexes(const mapkit_picture& picture, unsigned depth) {
  const std::size_t stride = (std::size_t{picture.width} * depth + 7) / 8;
  const unsigned per_byte = 8 / depth;
  std::vector<std::uint8_t> rows(stride * picture.height);
  for (unsigned y = 0; y < picture.height; ++y) {
    const std::size_t in = std::size_t{y} * picture.width;
    const std::size_t out = y * stride;
    for (unsigned x = 0; x < picture.width; ++x) {
      const unsigned shift = 8 - depth * (x % per_byte + 1);
      rows[out + x / per_byte] |= static_cast<std::uint8_t>(picture.pixels[in + x] << shift);
    }
  }
  return rows;
}

// The PLTE: the colours as ColourTable gives them, up to the largest index the picture
// uses when they are the picture's own (the records chunk keeps the rest of its M0), all
// 256 when they come from another palette (so that pngtomap makes the M0 of them it makes
// of a full PLTE).
spng_plte PlteOf(const mapkit_picture& picture, const std::uint8_t* colour_m0, Scaling scaling,
                 std::array<Rgb, 256>& colours) {
  colours = ColourTable(colour_m0, scaling);
  const bool own = std::memcmp(colour_m0, picture.m0, kM0ContentSize) == 0;
  spng_plte plte{};
  plte.n_entries = own ? LargestIndex(picture) + 1 : 256;
  for (unsigned i = 0; i < plte.n_entries; ++i) {
    plte.entries[i].red = colours[i].red;
    plte.entries[i].green = colours[i].green;
    plte.entries[i].blue = colours[i].blue;
  }
  return plte;
}

// zlib's level 9 where it costs little: on small pictures, and on pictures of long runs,
// where its search for a match stops at once at the longest there is.
int CompressionLevel(const mapkit_picture& picture) {
  const std::size_t pixels = PixelCount(picture);
  if (pixels <= kStrongestCompressionPixels) return 9;
  std::size_t runs = 1;
  for (std::size_t i = 1; i < pixels; ++i) runs += picture.pixels[i] != picture.pixels[i - 1];
  return runs * kLongRun <= pixels ? 9 : kPngCompressionLevel;
}

// An encoder to memory with its header, PLTE, records chunk and compression set.
int SetUpEncoder(spng_ctx* ctx, spng_ihdr& ihdr, spng_plte& plte, spng_unknown_chunk& records,
                 int level) {
  int error = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (error == 0) error = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  if (error == 0) error = spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE);
  if (error == 0) error = spng_set_ihdr(ctx, &ihdr);
  if (error == 0) error = spng_set_plte(ctx, &plte);
  if (error == 0) error = spng_set_unknown_chunks(ctx, &records, 1);
  return error;
}

// ---- Reading

PngResult Refused(PngStatus status, int error = 0) {
  PngResult result;
  result.status = status;
  result.error = error;
  return result;
}

// A decoder over data[0..size) whose header has been read, or why there is none.
PngResult OpenPng(const void* data, std::size_t size, bool ignore_checksums, Context& context,
                  spng_ihdr& ihdr) {
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) {
    return Refused(PngStatus::kNotPng);
  }
  context.reset(spng_ctx_new(ignore_checksums ? SPNG_CTX_IGNORE_ADLER32 : 0));
  if (context == nullptr) return Refused(PngStatus::kDamaged, SPNG_EMEM);
  spng_ctx* ctx = context.get();
  int error = spng_set_png_buffer(ctx, data, size);
  if (error == 0) error = spng_set_option(ctx, SPNG_KEEP_UNKNOWN_CHUNKS, 1);
  if (error == 0) error = spng_set_chunk_limits(ctx, kChunkSizeLimit, kChunkCacheLimit);
  if (error == 0 && ignore_checksums) error = spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_USE);
  if (error == 0) error = spng_get_ihdr(ctx, &ihdr);
  if (error != 0) return Refused(PngStatus::kDamaged, error);
  PngResult result;
  result.width = ihdr.width;
  result.height = ihdr.height;
  result.colour_type = ihdr.color_type;
  return result;
}

// What the header alone refuses: a size a MAP file cannot hold, colours without a palette
// to map them to.
PngStatus RefuseHeader(const spng_ihdr& ihdr, const PngToPictureSettings& settings) {
  if (ihdr.width > MAPKIT_MAX_WIDTH ||
      std::uint64_t{ihdr.width} * ihdr.height > MAPKIT_MAX_PIXELS) {
    return PngStatus::kTooLarge;
  }
  if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED && settings.palette == nullptr) {
    return PngStatus::kNeedsPalette;
  }
  return PngStatus::kConverted;
}

// The rows as one byte an index (indexed files, as stored) or 8-bit RGB, and the PLTE.
int DecodeRows(spng_ctx* ctx, bool indexed, PngWork& work, spng_plte& plte) {
  const int format = indexed ? SPNG_FMT_PNG : SPNG_FMT_RGB8;
  std::size_t rows_size = 0;
  int error = spng_decoded_image_size(ctx, format, &rows_size);
  if (error == 0 && rows_size > work.rows.size()) error = SPNG_EOVERFLOW;
  if (error == 0) error = spng_decode_image(ctx, work.rows.data(), rows_size, format, 0);
  if (error == 0 && indexed) error = spng_get_plte(ctx, &plte);
  return error;
}

// The records chunk among the chunks libspng did not know, or null.
const spng_unknown_chunk* FindRecordsChunk(spng_ctx* context,
                                           std::unique_ptr<spng_unknown_chunk[]>& chunks) {
  std::uint32_t count = 0;
  // The call with a null array asks only for the count. libspng reports a file without such chunks
  // as an error, so an error here means no records chunk, not a damaged file.
  if (spng_get_unknown_chunks(context, nullptr, &count) != 0 || count == 0) return nullptr;
  // The array is handed to the caller because the returned pointer points into it. The chunk data
  // itself stays with the context, which must outlive its use.
  chunks.reset(new spng_unknown_chunk[count]);
  if (spng_get_unknown_chunks(context, chunks.get(), &count) != 0) return nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (std::memcmp(chunks[i].type, kRecordsChunkName, 4) == 0) return &chunks[i];
  }
  return nullptr;
}

// Rows of 1, 2, 4 or 8 bits per pixel, each row starting on a byte, into one byte a pixel.
void UnpackIndexes(const std::uint8_t* rows, unsigned width, unsigned height, unsigned depth,
                   std::uint8_t* pixels) {
  const std::size_t stride = (std::size_t{width} * depth + 7) / 8;
  const unsigned per_byte = 8 / depth;
  const unsigned mask = (1U << depth) - 1;
  for (unsigned y = 0; y < height; ++y) {
    const std::uint8_t* row = rows + y * stride;
    std::uint8_t* out = pixels + static_cast<std::size_t>(y) * width;
    for (unsigned x = 0; x < width; ++x) {
      const unsigned shift = 8 - depth * (x % per_byte + 1);
      out[x] = static_cast<std::uint8_t>(row[x / per_byte] >> shift & mask);
    }
  }
}

// Widens the PLTE to 256 entries, so that a pixel byte of any value can index the result.
std::array<Rgb, 256> PlteColours(const spng_plte& plte) {
  // Indexes past the PLTE have no colour; they are taken as black.
  std::array<Rgb, 256> colours{};
  for (std::uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
    colours[i] = Rgb{plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue};
  }
  return colours;
}

// Whether count colours still show the colours of the M0 content under the scaling,
// entries first to last; with kEntriesHeld, only the entries they hold.
bool PaletteShows(const Rgb* colours, unsigned count, const std::uint8_t* m0_content,
                  Scaling scaling, RecordsMatch match) {
  const std::array<Rgb, 256> expected = ColourTable(m0_content, scaling);
  for (unsigned i = m0_content[0]; i <= m0_content[1]; ++i) {
    if (i >= count) return match == RecordsMatch::kEntriesHeld;
    if (!(colours[i] == expected[i])) return false;
  }
  return true;
}

// Copies both records whole, whatever their length words say, and leaves the size and pixels of
// the target alone.
void TakeRecords(const mapkit_picture& from, mapkit_picture& to) {
  to.e0_length = from.e0_length;
  std::memcpy(to.e0, from.e0, sizeof to.e0);
  to.m0_length = from.m0_length;
  std::memcpy(to.m0, from.m0, sizeof to.m0);
}

void RemapIndexes(const spng_plte& plte, const TargetPalette& palette, NearestCache& cache,
                  mapkit_picture& picture) {
  const std::array<Rgb, 256> colours = PlteColours(plte);
  std::array<std::uint8_t, 256> to{};
  for (unsigned i = 0; i < 256; ++i) to[i] = NearestIndex(palette, colours[i], cache);
  const std::size_t pixels = PixelCount(picture);
  for (std::size_t i = 0; i < pixels; ++i) picture.pixels[i] = to[picture.pixels[i]];
}

void MapColours(const std::uint8_t* rgb, const TargetPalette& palette, NearestCache& cache,
                mapkit_picture& picture) {
  const std::size_t pixels = PixelCount(picture);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* at = rgb + 3 * i;
    picture.pixels[i] = NearestIndex(palette, Rgb{at[0], at[1], at[2]}, cache);
  }
}

// The records of an indexed picture without a palette file, as ChooseRecords takes them
// from the records chunk and the PLTE.
bool ReadRecords(spng_ctx* ctx, const spng_plte& plte, mapkit_picture& picture) {
  const std::array<Rgb, 256> colours = PlteColours(plte);
  const unsigned count = std::min(plte.n_entries, 256U);
  std::unique_ptr<spng_unknown_chunk[]> chunks;
  const spng_unknown_chunk* chunk = FindRecordsChunk(ctx, chunks);
  if (chunk == nullptr) {
    ChooseRecords(colours.data(), count, nullptr, RecordsMatch::kWholeRange, picture);
    return true;
  }
  const auto records = std::make_unique<mapkit_picture>();
  const RecordsRead read =
      ReadRecordsChunk(static_cast<const std::uint8_t*>(chunk->data), chunk->length,
                       PlteEntries{colours.data(), count}, *records);
  if (read == RecordsRead::kDamaged) return false;
  RecordsMatch match = RecordsMatch::kChanged;
  if (read == RecordsRead::kRead) {
    match = chunk->length == kRecordsSize ? RecordsMatch::kWholeRange : RecordsMatch::kEntriesHeld;
  }
  ChooseRecords(colours.data(), count, records.get(), match, picture);
  return true;
}

bool NeedsTargetPalette(const spng_ihdr& ihdr, const PngToPictureSettings& settings) {
  return settings.palette != nullptr &&
         (settings.remap || ihdr.color_type != SPNG_COLOR_TYPE_INDEXED);
}

// A picture's pixels and records once its rows are decoded.
PngStatus TakePicture(spng_ctx* ctx, const spng_ihdr& ihdr, const spng_plte& plte,
                      const PngToPictureSettings& settings, PngWork& work,
                      mapkit_picture& picture) {
  picture.width = static_cast<std::uint16_t>(ihdr.width);
  picture.height = static_cast<std::uint16_t>(ihdr.height);
  const bool indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
  TargetPalette target;
  if (NeedsTargetPalette(ihdr, settings)) {
    target = TargetPaletteOf(settings.palette->m0);
    work.cache = NearestCache{};
  }
  if (!indexed) {
    MapColours(work.rows.data(), target, work.cache, picture);
    TakeRecords(*settings.palette, picture);
    return PngStatus::kConverted;
  }
  UnpackIndexes(work.rows.data(), ihdr.width, ihdr.height, ihdr.bit_depth, picture.pixels);
  if (settings.palette != nullptr) {
    if (settings.remap) RemapIndexes(plte, target, work.cache, picture);
    TakeRecords(*settings.palette, picture);
    return PngStatus::kConverted;
  }
  return ReadRecords(ctx, plte, picture) ? PngStatus::kConverted : PngStatus::kBadRecordsChunk;
}

}  // namespace

void ChooseRecords(const Rgb* colours, unsigned count, const mapkit_picture* from,
                   RecordsMatch match, mapkit_picture& picture) {
  if (from != nullptr && match != RecordsMatch::kChanged &&
      (PaletteShows(colours, count, from->m0, Scaling::kTimesFour, match) ||
       PaletteShows(colours, count, from->m0, Scaling::kFullRange, match))) {
    TakeRecords(*from, picture);
    return;
  }
  if (from != nullptr) {
    picture.e0_length = from->e0_length;
    std::memcpy(picture.e0, from->e0, sizeof picture.e0);
  }
  const Rgb black{};
  if (count == 0) {
    colours = &black;
    count = 1;
  }
  count = std::min(count, 256U);
  M0FromColours(colours, count, picture.m0, ScalingOf(colours, count));
  picture.m0_length = kM0ContentSize;
}

// Pointer and size are cleared, so a second call frees null, which does nothing.
void FreePng(PngFile& png) {
  std::free(png.data);  // NOLINT(cppcoreguidelines-no-malloc): libspng's buffer
  png.data = nullptr;
  png.size = 0;
}

int PictureToPng(const mapkit_picture& picture, const std::uint8_t* colour_m0, PngFile& png,
                 Scaling scaling) {
  const Context context(spng_ctx_new(SPNG_CTX_ENCODER));
  if (context == nullptr) return SPNG_EMEM;
  spng_ctx* ctx = context.get();
  std::array<Rgb, 256> colours{};
  spng_plte plte = PlteOf(picture, colour_m0, scaling, colours);
  spng_ihdr ihdr{};
  ihdr.width = picture.width;
  ihdr.height = picture.height;
  ihdr.bit_depth = BitDepthFor(plte.n_entries);
  ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
  RecordsChunk records;
  if (!WriteRecordsChunk(picture, PlteEntries{colours.data(), plte.n_entries}, records)) {
    return SPNG_EMEM;
  }
  spng_unknown_chunk chunk{};
  std::memcpy(chunk.type, kRecordsChunkName, 4);
  chunk.length = records.size;
  chunk.data = records.bytes.data();
  chunk.location = SPNG_AFTER_PLTE;
  int error = SetUpEncoder(ctx, ihdr, plte, chunk, CompressionLevel(picture));
  if (error == 0 && ihdr.bit_depth == 8) {
    error = spng_encode_image(ctx, picture.pixels, PixelCount(picture), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE);
  } else if (error == 0) {
    const std::vector<std::uint8_t> rows = PackIndexes(picture, ihdr.bit_depth);
    error = spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  if (error != 0) return error;
  png.data = spng_get_png_buffer(ctx, &png.size, &error);
  return png.data == nullptr && error == 0 ? SPNG_EINTERNAL : error;
}

PngResult PngToPicture(const void* data, std::size_t size, const PngToPictureSettings& settings,
                       PngWork& work, mapkit_picture& picture) {
  mapkit_picture_init(&picture);
  Context context;
  spng_ihdr ihdr{};
  PngResult result = OpenPng(data, size, settings.ignore_checksums, context, ihdr);
  if (result.status != PngStatus::kConverted) return result;
  result.status = RefuseHeader(ihdr, settings);
  if (result.status == PngStatus::kConverted && NeedsTargetPalette(ihdr, settings) &&
      TargetPaletteOf(settings.palette->m0).count == 0) {
    result.status = PngStatus::kEmptyPalette;
  }
  if (result.status != PngStatus::kConverted) return result;
  spng_plte plte{};
  result.error = DecodeRows(context.get(), ihdr.color_type == SPNG_COLOR_TYPE_INDEXED, work, plte);
  if (result.error != 0) {
    result.status = PngStatus::kDamaged;
    return result;
  }
  result.status = TakePicture(context.get(), ihdr, plte, settings, work, picture);
  return result;
}

std::string DescribeRefusal(const PngResult& result) {
  switch (result.status) {
    case PngStatus::kConverted:
      return "converted";
    case PngStatus::kNotPng:
      return "not a PNG file";
    case PngStatus::kDamaged:
      return std::string("damaged PNG file: ") + spng_strerror(result.error);
    case PngStatus::kTooLarge:
      return "picture of " + std::to_string(result.width) + " x " + std::to_string(result.height) +
             " pixels; a MAP file holds at most 320 a row and 64,000 in all";
    case PngStatus::kNeedsPalette:
      return std::string(result.colour_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                                 result.colour_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA
                             ? "greyscale"
                             : "truecolour") +
             " PNG file: give the palette to map its colours to with -p PALETTE.MAP";
    case PngStatus::kEmptyPalette:
      return "the palette file's M0 palette has no entries to map colours to";
    case PngStatus::kBadRecordsChunk:
      return std::string("damaged PNG file: its ") + kRecordsChunkName + " chunk cannot be read";
  }
  return "unknown status";
}

}  // namespace pngtools

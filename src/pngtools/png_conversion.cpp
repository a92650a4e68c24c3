#include "pngtools/png_conversion.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pngtools/records_chunk.h"

namespace pngtools {

namespace {

struct ContextDeleter {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Ancillary chunks larger than this, or more of them together, are refused rather than
// held: no picture a MAP file can hold needs them.
constexpr std::size_t kChunkSizeLimit = 1U << 20U;
constexpr std::size_t kChunkCacheLimit = 8U << 20U;

PngResult Refused(PngStatus status, int error = 0) {
  PngResult result;
  result.status = status;
  result.error = error;
  return result;
}

// The records chunk among the chunks libspng did not know, or null.
const spng_unknown_chunk* FindRecordsChunk(spng_ctx* context,
                                           std::unique_ptr<spng_unknown_chunk[]>& chunks) {
  std::uint32_t count = 0;
  if (spng_get_unknown_chunks(context, nullptr, &count) != 0 || count == 0) return nullptr;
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

std::array<Rgb, 256> PlteColours(const spng_plte& plte) {
  // Indexes past the PLTE have no colour; they are taken as black.
  std::array<Rgb, 256> colours{};
  for (std::uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
    colours[i] = Rgb{plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue};
  }
  return colours;
}

// Whether count colours still show the colours of the M0 content, entries first to last,
// under the scaling.
bool PaletteShows(const Rgb* colours, unsigned count, const std::uint8_t* m0_content,
                  Scaling scaling) {
  const std::array<Rgb, 256> expected = ColourTable(m0_content, scaling);
  for (unsigned i = m0_content[0]; i <= m0_content[1]; ++i) {
    if (i >= count || !(colours[i] == expected[i])) return false;
  }
  return true;
}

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
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  for (std::size_t i = 0; i < pixels; ++i) picture.pixels[i] = to[picture.pixels[i]];
}

void MapColours(const std::uint8_t* rgb, const TargetPalette& palette, NearestCache& cache,
                mapkit_picture& picture) {
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* at = rgb + 3 * i;
    picture.pixels[i] = NearestIndex(palette, Rgb{at[0], at[1], at[2]}, cache);
  }
}

}  // namespace

void ChooseRecords(const Rgb* colours, unsigned count, const mapkit_picture* from,
                   mapkit_picture& picture) {
  if (from != nullptr && (PaletteShows(colours, count, from->m0, Scaling::kTimesFour) ||
                          PaletteShows(colours, count, from->m0, Scaling::kFullRange))) {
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
  spng_ihdr ihdr{};
  ihdr.width = picture.width;
  ihdr.height = picture.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
  spng_plte plte{};
  plte.n_entries = 256;
  const std::array<Rgb, 256> colours = ColourTable(colour_m0, scaling);
  for (unsigned i = 0; i < 256; ++i) {
    plte.entries[i].red = colours[i].red;
    plte.entries[i].green = colours[i].green;
    plte.entries[i].blue = colours[i].blue;
  }
  std::array<std::uint8_t, kRecordsChunkSize> records{};
  WriteRecordsChunk(picture, records.data());
  spng_unknown_chunk chunk{};
  std::memcpy(chunk.type, kRecordsChunkName, 4);
  chunk.length = records.size();
  chunk.data = records.data();
  chunk.location = SPNG_AFTER_PLTE;
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  int error = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (error == 0) error = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, kPngCompressionLevel);
  if (error == 0) error = spng_set_ihdr(ctx, &ihdr);
  if (error == 0) error = spng_set_plte(ctx, &plte);
  if (error == 0) error = spng_set_unknown_chunks(ctx, &chunk, 1);
  if (error == 0) {
    error = spng_encode_image(ctx, picture.pixels, pixels, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  if (error != 0) return error;
  png.data = spng_get_png_buffer(ctx, &png.size, &error);
  return png.data == nullptr && error == 0 ? SPNG_EINTERNAL : error;
}

PngResult PngToPicture(const void* data, std::size_t size, const PngToPictureSettings& settings,
                       PngWork& work, mapkit_picture& picture) {
  mapkit_picture_init(&picture);
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) {
    return Refused(PngStatus::kNotPng);
  }
  const Context context(spng_ctx_new(settings.ignore_checksums ? SPNG_CTX_IGNORE_ADLER32 : 0));
  if (context == nullptr) return Refused(PngStatus::kDamaged, SPNG_EMEM);
  spng_ctx* ctx = context.get();
  int error = spng_set_png_buffer(ctx, data, size);
  if (error == 0) error = spng_set_option(ctx, SPNG_KEEP_UNKNOWN_CHUNKS, 1);
  if (error == 0) error = spng_set_chunk_limits(ctx, kChunkSizeLimit, kChunkCacheLimit);
  if (error == 0 && settings.ignore_checksums) {
    error = spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_USE);
  }
  spng_ihdr ihdr{};
  if (error == 0) error = spng_get_ihdr(ctx, &ihdr);
  if (error != 0) return Refused(PngStatus::kDamaged, error);

  PngResult result;
  result.width = ihdr.width;
  result.height = ihdr.height;
  result.colour_type = ihdr.color_type;
  if (ihdr.width > MAPKIT_MAX_WIDTH ||
      std::uint64_t{ihdr.width} * ihdr.height > MAPKIT_MAX_PIXELS) {
    result.status = PngStatus::kTooLarge;
    return result;
  }
  const bool indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
  if (!indexed && settings.palette == nullptr) {
    result.status = PngStatus::kNeedsPalette;
    return result;
  }
  TargetPalette target;
  if (settings.palette != nullptr && (settings.remap || !indexed)) {
    target = TargetPaletteOf(settings.palette->m0);
    if (target.count == 0) {
      result.status = PngStatus::kEmptyPalette;
      return result;
    }
    work.cache = NearestCache{};
  }

  const int format = indexed ? SPNG_FMT_PNG : SPNG_FMT_RGB8;
  std::size_t rows_size = 0;
  error = spng_decoded_image_size(ctx, format, &rows_size);
  if (error == 0 && rows_size > work.rows.size()) error = SPNG_EOVERFLOW;
  if (error == 0) error = spng_decode_image(ctx, work.rows.data(), rows_size, format, 0);
  spng_plte plte{};
  if (error == 0 && indexed) error = spng_get_plte(ctx, &plte);
  if (error != 0) {
    result.status = PngStatus::kDamaged;
    result.error = error;
    return result;
  }

  picture.width = static_cast<std::uint16_t>(ihdr.width);
  picture.height = static_cast<std::uint16_t>(ihdr.height);
  if (!indexed) {
    MapColours(work.rows.data(), target, work.cache, picture);
    TakeRecords(*settings.palette, picture);
    return result;
  }
  UnpackIndexes(work.rows.data(), ihdr.width, ihdr.height, ihdr.bit_depth, picture.pixels);
  if (settings.palette != nullptr) {
    if (settings.remap) RemapIndexes(plte, target, work.cache, picture);
    TakeRecords(*settings.palette, picture);
    return result;
  }
  std::unique_ptr<spng_unknown_chunk[]> chunks;
  const spng_unknown_chunk* chunk = FindRecordsChunk(ctx, chunks);
  mapkit_picture* from_chunk = nullptr;
  std::unique_ptr<mapkit_picture> chunk_records;
  if (chunk != nullptr) {
    chunk_records = std::make_unique<mapkit_picture>();
    if (!ReadRecordsChunk(static_cast<const std::uint8_t*>(chunk->data), chunk->length,
                          *chunk_records)) {
      result.status = PngStatus::kBadRecordsChunk;
      return result;
    }
    from_chunk = chunk_records.get();
  }
  const std::array<Rgb, 256> colours = PlteColours(plte);
  ChooseRecords(colours.data(), std::min(plte.n_entries, 256U), from_chunk, picture);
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
      return std::string("damaged PNG file: its ") + kRecordsChunkName +
             " chunk is not of 1032 bytes";
  }
  return "unknown status";
}

}  // namespace pngtools

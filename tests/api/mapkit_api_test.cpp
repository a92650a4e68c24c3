// The C interface, linked as the shared library that programs use: results held against the
// files the map executable writes for the same pictures, every status, the output bounds,
// and decodes in several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#endif

#include "mapkit.h"
#include "test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::Chunk;
using testsupport::Concat;
using testsupport::Hex;
using testsupport::PackCodes;
using testsupport::PixelChunk;

// Pictures are 65 KB: on the heap, so that the tests run on small thread stacks too.
std::unique_ptr<mapkit_picture> NewPicture(std::uint8_t fill = 0xEE) {
  // The fill is not 0, so a field that a call fails to set shows up in the comparisons instead of
  // passing as an empty one.
  auto picture = std::make_unique<mapkit_picture>();
  std::memset(picture.get(), fill, sizeof(mapkit_picture));
  return picture;
}

// Takes just the width * height pixels in use; what lies behind them in the array is never
// compared.
Bytes PixelsOf(const mapkit_picture& picture) {
  return Bytes(picture.pixels, picture.pixels + std::size_t{picture.width} * picture.height);
}

Bytes SampleFile() {
  return testsupport::ReadFile(std::string(MAP_SOURCE_DIR) + "/sample/SAMPLE.MAP");
}

Bytes RandomPixels(std::size_t count, unsigned seed, unsigned escape_share = 7) {
  return testsupport::RandomPixelsWithEscapes(count, seed, escape_share);
}

Bytes PaletteFile() {
  Bytes m0 = testsupport::RandomBytes(770, 11, 64);
  m0[0] = 16;
  m0[1] = 200;
  return testsupport::PaletteFile(RandomPixels(258, 12), m0);
}

// A folder holding the sample, a palette file, and MAP files that map itself encoded from
// binary images: random pixels with the palette file's records, and a short-row picture.
struct Corpus {
  std::string dir = testsupport::MakeScratchDir();
  std::vector<std::string> maps;

  // The input files must be written before Encode runs, since map reads them from this folder.
  // RANDOM.MAP gets the records of PAL.MAP and NARROW.MAP gets none, so the corpus covers files
  // with and without E0 and M0 chunks.
  Corpus() {
    testsupport::WriteFile(dir + "/SAMPLE.MAP", SampleFile());
    testsupport::WriteFile(dir + "/PAL.MAP", PaletteFile());
    testsupport::WriteFile(dir + "/RANDOM.BIN", RandomPixels(64000, 1));
    // 654 bytes at width 7 are 93 full rows and 3 bytes over, so the picture has an incomplete
    // last row to deal with. About a third of the bytes are 0x90.
    testsupport::WriteFile(dir + "/NARROW.BIN", RandomPixels(7 * 93 + 3, 2, 3));
    Encode({"RANDOM.BIN", "RANDOM.MAP", "/E", "/PPAL.MAP"});
    Encode({"NARROW.BIN", "NARROW.MAP", "/E", "/W7"});
    maps = {"SAMPLE.MAP", "RANDOM.MAP", "NARROW.MAP"};
  }
  // A failed run is recorded with its output but does not stop the constructor, so the remaining
  // files are still made.
  void Encode(const std::vector<std::string>& args) const {
    const auto run = testsupport::RunMap(args, dir);
    EXPECT_EQ(run.status, 0) << run.out;
  }
  Bytes Read(const std::string& name) const { return testsupport::ReadFile(dir + "/" + name); }
};

// Made on first use and then shared by the tests of the process. They also write their OUT files
// into its folder, so tests must not rely on what an earlier one left there.
const Corpus& TheCorpus() {
  static const Corpus corpus;
  return corpus;
}

using Writer = int (*)(const mapkit_picture*, unsigned, void*, size_t, size_t*);
using Sizer = size_t (*)(unsigned, unsigned, unsigned);

// The buffer is exactly as large as the sizer says, so a pass shows that sizer and writer agree.
// written starts at 99 to expose a writer that does not set it.
Bytes WriteWith(Writer writer, Sizer sizer, const mapkit_picture& picture, unsigned grid) {
  Bytes out(sizer(picture.width, picture.height, grid));
  size_t written = 99;
  EXPECT_EQ(writer(&picture, grid, out.data(), out.size(), &written), MAPKIT_OK);
  EXPECT_EQ(written, out.size());
  return out;
}

TEST(MapkitApi, VersionAndStatusTexts) {
  // The library and its header carry the version the build was configured with.
  EXPECT_EQ(mapkit_version_number(), MAP_PROJECT_VERSION_NUMBER);
  EXPECT_EQ(MAPKIT_VERSION_NUMBER, MAP_PROJECT_VERSION_NUMBER);
  EXPECT_STREQ(mapkit_version_string(), MAP_PROJECT_VERSION);
  EXPECT_STREQ(MAPKIT_VERSION_STRING, MAP_PROJECT_VERSION);
  const int statuses[] = {MAPKIT_OK,
                          MAPKIT_WARNING_TRUNCATED,
                          MAPKIT_ERROR_BAD_ARGUMENT,
                          MAPKIT_ERROR_UNSUPPORTED_SIZE,
                          MAPKIT_ERROR_BUFFER_TOO_SMALL,
                          MAPKIT_ERROR_BITMAP_FORMAT,
                          MAPKIT_ERROR_BITMAP_SIZE,
                          MAPKIT_ERROR_BITMAP_TRUNCATED};
  // The values are part of the interface: they never change.
  EXPECT_EQ(MAPKIT_WARNING_TRUNCATED, 1);
  EXPECT_EQ(MAPKIT_ERROR_BAD_ARGUMENT, -1);
  EXPECT_EQ(MAPKIT_ERROR_UNSUPPORTED_SIZE, -2);
  EXPECT_EQ(MAPKIT_ERROR_BUFFER_TOO_SMALL, -3);
  EXPECT_EQ(MAPKIT_ERROR_BITMAP_FORMAT, -4);
  EXPECT_EQ(MAPKIT_ERROR_BITMAP_SIZE, -5);
  EXPECT_EQ(MAPKIT_ERROR_BITMAP_TRUNCATED, -6);
  std::vector<std::string> texts;
  for (const int status : statuses) {
    ASSERT_NE(mapkit_status_string(status), nullptr);
    texts.emplace_back(mapkit_status_string(status));
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end()) << "texts must differ";
  EXPECT_STREQ(mapkit_status_string(-99), "unknown status");
  EXPECT_STREQ(mapkit_status_string(2), "unknown status");
}

TEST(MapkitApi, InitGivesTheStateARunStartsFrom) {
  auto picture = NewPicture();
  mapkit_picture_init(picture.get());
  EXPECT_EQ(picture->width, 0);
  EXPECT_EQ(picture->height, 0);
  EXPECT_EQ(picture->e0_length, 0);
  EXPECT_EQ(picture->m0_length, 0);
  EXPECT_EQ(Bytes(picture->e0, picture->e0 + 258), Bytes(258, 0));
  EXPECT_EQ(picture->m0[0], 0);
  EXPECT_EQ(picture->m0[1], 255);
  // The built-in palette itself is held against map's bitmaps of a file without an M0 chunk
  // (NARROW.MAP below).
  const Bytes empty;
  // An empty file decodes without error to the initial state. The two pictures start from
  // different fills, 0x11 and 0xEE, so a byte that neither call sets would differ in the
  // comparison. That comparison stops where the pixels begin.
  auto decoded = NewPicture(0x11);
  EXPECT_EQ(mapkit_decode(empty.data(), 0, decoded.get()), MAPKIT_OK);
  EXPECT_EQ(0, std::memcmp(decoded.get(), picture.get(), offsetof(mapkit_picture, pixels)));
}

// Each file of the corpus decodes to the bytes that map writes as a binary image, a bitmap
// and a listing, with and without a grid width.
TEST(MapkitApi, DecodeAndWritersGiveWhatMapWrites) {
  const Corpus& corpus = TheCorpus();
  // Ties each switch of map to the library's writer and sizer that must give the same bytes.
  struct Form {
    const char* switch_text;
    const char* extension;
    Writer writer;
    Sizer sizer;
  };
  const Form forms[] = {
      {"/I", "BIN", mapkit_write_binary_image, mapkit_binary_image_size},
      {"/B", "BMP", mapkit_write_bitmap, mapkit_bitmap_size},
      {"/T", "LST", mapkit_write_listing, mapkit_listing_size},
  };
  for (const std::string& name : corpus.maps) {
    const Bytes file = corpus.Read(name);
    auto picture = NewPicture();
    ASSERT_EQ(mapkit_decode(file.data(), file.size(), picture.get()), MAPKIT_OK) << name;
    // 0 leaves out the /W switch; 1 and 320 are the ends of the accepted range, and 160 lies
    // between them.
    for (const unsigned grid : {0u, 1u, 160u, 320u}) {
      for (const Form& form : forms) {
        std::vector<std::string> args = {name, "OUT." + std::string(form.extension),
                                         form.switch_text};
        if (grid != 0) args.push_back("/W" + std::to_string(grid));
        // The grid widths share one OUT name for each form, so its contents are read back before
        // the next run replaces them.
        const auto run = testsupport::RunMap(args, corpus.dir, "y");
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(WriteWith(form.writer, form.sizer, *picture, grid),
                  corpus.Read("OUT." + std::string(form.extension)))
            << name << " " << form.switch_text << " grid " << grid;
      }
    }
  }
}

// What map /E writes from a binary image or a bitmap, with and without a palette file.
TEST(MapkitApi, EncodeGivesWhatMapWrites) {
  const Corpus& corpus = TheCorpus();
  const Bytes palette = corpus.Read("PAL.MAP");
  for (const bool with_palette : {false, true}) {
    for (const char* input : {"RANDOM.BIN", "NARROW.BIN"}) {
      // RANDOM.BIN needs no width, because 64,000 bytes at the default 320 are 200 full rows.
      // NARROW.BIN is read at the width it was encoded with in the corpus.
      const unsigned grid = std::string(input) == "NARROW.BIN" ? 7 : 0;
      std::vector<std::string> args = {input, "OUT.MAP", "/E"};
      if (grid != 0) args.push_back("/W7");
      if (with_palette) args.push_back("/PPAL.MAP");
      const auto run = testsupport::RunMap(args, corpus.dir, "y");
      ASSERT_EQ(run.status, 0) << run.out;

      auto picture = NewPicture();
      // Init has to come first because it resets the records. The palette's records must then
      // survive the reading of the image, or the encoded file would not match.
      mapkit_picture_init(picture.get());
      if (with_palette) {
        ASSERT_EQ(mapkit_read_chunks(palette.data(), palette.size(), picture.get()), MAPKIT_OK);
      }
      const Bytes image = corpus.Read(input);
      ASSERT_EQ(mapkit_read_binary_image(image.data(), image.size(), grid, picture.get()),
                MAPKIT_OK);
      Bytes out(mapkit_encode_bound(picture->width, picture->height));
      size_t written = 0;
      ASSERT_EQ(mapkit_encode(picture.get(), out.data(), out.size(), &written), MAPKIT_OK);
      // The bound is only an upper limit, so the buffer is cut to the bytes written before it is
      // compared.
      out.resize(written);
      EXPECT_EQ(out, corpus.Read("OUT.MAP")) << input << " palette " << with_palette;

      // The same picture through the bitmap that map writes for it.
      ASSERT_EQ(testsupport::RunMap({"OUT.MAP", "OUT.BMP", "/B"}, corpus.dir, "y").status, 0);
      const Bytes bitmap = corpus.Read("OUT.BMP");
      auto from_bitmap = NewPicture();
      mapkit_picture_init(from_bitmap.get());
      // Grid 0 keeps the bitmap's own width. Only size and pixels are compared here, not the
      // records.
      ASSERT_EQ(mapkit_read_bitmap(bitmap.data(), bitmap.size(), 0, from_bitmap.get()),
                MAPKIT_OK);
      EXPECT_EQ(from_bitmap->width, picture->width);
      EXPECT_EQ(from_bitmap->height, picture->height);
      EXPECT_EQ(PixelsOf(*from_bitmap), PixelsOf(*picture));
    }
  }
}

TEST(MapkitApi, DecodeKeepsRecordsAsTheFileHoldsThem) {
  // An M0 chunk of 6 bytes overwrites the first index, the last index and one triple of the
  // built-in palette; an E0 chunk of 300 bytes fills the record and the rest is read past.
  Bytes e0(300);
  // The values wrap at 256, so the last two bytes the record can hold, at 256 and 257, are 0 and
  // 1.
  for (std::size_t i = 0; i < e0.size(); ++i) e0[i] = static_cast<std::uint8_t>(i);
  // M0 stands before E0 here, while the encoder below writes E0 first: the order in the file is
  // not kept. The codes 1, 0x90, 4 mean the value 1 four times in all, which fills the 4 x 1
  // picture.
  const Bytes file = Concat({Chunk("M0", Hex("05 06 01 02 03 00")), Chunk("E0", e0),
                             PixelChunk(4, 1, PackCodes({1, 0x90, 4}))});
  auto picture = NewPicture();
  ASSERT_EQ(mapkit_decode(file.data(), file.size(), picture.get()), MAPKIT_OK);
  auto initial = NewPicture();
  mapkit_picture_init(initial.get());
  EXPECT_EQ(picture->m0_length, 6);
  EXPECT_EQ(Bytes(picture->m0, picture->m0 + 5), Hex("05 06 01 02 03"));
  // Past the short chunk the built-in palette must still be in place.
  EXPECT_EQ(Bytes(picture->m0 + 6, picture->m0 + 770), Bytes(initial->m0 + 6, initial->m0 + 770));
  // The length word stays 300 as in the file, although the record holds only 258 bytes.
  EXPECT_EQ(picture->e0_length, 300);
  EXPECT_EQ(Bytes(picture->e0, picture->e0 + 258), Bytes(e0.begin(), e0.begin() + 258));
  EXPECT_EQ(PixelsOf(*picture), Hex("01 01 01 01"));

  // Encoded, both records go out whole, with the lengths of whole chunks.
  Bytes out(mapkit_encode_bound(4, 1));
  size_t written = 0;
  ASSERT_EQ(mapkit_encode(picture.get(), out.data(), out.size(), &written), MAPKIT_OK);
  out.resize(written);
  // E0 takes 4 + 258 = 262 bytes with its tag and length, and M0 takes 4 + 770 = 774. The pixel
  // chunk takes 4 + 9 = 13: width and height are 4 of the 9 bytes, and the packed codes are the
  // other 5.
  ASSERT_EQ(out.size(), 262u + 774u + 13u);
  // The tag "E0", then the length 258 as 02 01, low byte first. M0 follows at 262 with 770 as 02
  // 03, and the pixel chunk at 262 + 774 = 1036.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Hex("45 30 02 01"));
  EXPECT_EQ(Bytes(out.begin() + 262, out.begin() + 266), Hex("4D 30 02 03"));
  EXPECT_EQ(Bytes(out.begin() + 1036, out.end()), Hex("58 30 09 00 04 00 01 00 0B 01 20 11 00"));
}

TEST(MapkitApi, ReadChunksTakesThePixelHeaderWithoutCheckingIt) {
  // 400 is above the widest row of 320, and 400 x 500 = 200,000 is above the 64,000 pixels
  // allowed. Reading the chunks alone must pass both on unchanged.
  const Bytes file = Concat({Chunk("M0", Bytes(770, 7)), PixelChunk(400, 500, Bytes())});
  auto picture = NewPicture();
  ASSERT_EQ(mapkit_read_chunks(file.data(), file.size(), picture.get()), MAPKIT_OK);
  EXPECT_EQ(picture->width, 400);
  EXPECT_EQ(picture->height, 500);
  EXPECT_EQ(picture->m0_length, 770);
  EXPECT_EQ(picture->e0_length, 0);
  // Decoding refuses that size and leaves width and height 0.
  EXPECT_EQ(mapkit_decode(file.data(), file.size(), picture.get()), MAPKIT_ERROR_UNSUPPORTED_SIZE);
  EXPECT_EQ(picture->width, 0);
  EXPECT_EQ(picture->height, 0);
}

// A file cut anywhere warns, and decodes as the same file padded with zeros does; a whole
// file never warns, whatever follows it; a tag read past the end is no cut.
TEST(MapkitApi, TruncationIsReportedExactly) {
  const Corpus& corpus = TheCorpus();
  for (const std::string& name : {std::string("SAMPLE.MAP"), std::string("NARROW.MAP")}) {
    const Bytes file = corpus.Read(name);
    // The M0 chunk of SAMPLE.MAP comes first and ends at 4 + 770 = 774. NARROW.MAP was made
    // without a palette and starts with its pixel chunk, so it has no such boundary.
    const std::size_t m0_end = name == "SAMPLE.MAP" ? 774 : 0;
    auto cut = NewPicture();
    auto padded = NewPicture();
    // Tries every length from nothing to one byte short of the whole file.
    for (std::size_t size = 0; size < file.size(); ++size) {
      const Bytes part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
      Bytes with_zeros = part;
      with_zeros.resize(file.size() + 1024, 0);
      // Nothing, half a tag word, or whole chunks followed by no tag at all.
      const bool at_chunk_boundary = size == 0 || size == m0_end || (m0_end != 0 && size == 1);
      // For SAMPLE.MAP, cuts at 0, 1 and 774 are no truncation. For NARROW.MAP only 0 is: its
      // m0_end of 0 switches off the case of size 1, so a cut there has to warn.
      const int expected = at_chunk_boundary ? MAPKIT_OK : MAPKIT_WARNING_TRUNCATED;
      ASSERT_EQ(mapkit_decode(part.data(), part.size(), cut.get()), expected)
          << name << " cut at " << size;
      // The status is not looked at, since only the picture this call leaves is needed for the
      // comparison.
      mapkit_decode(with_zeros.data(), with_zeros.size(), padded.get());
      ASSERT_EQ(cut->width, padded->width);
      ASSERT_EQ(cut->height, padded->height);
      ASSERT_EQ(PixelsOf(*cut), PixelsOf(*padded)) << name << " cut at " << size;
    }
    Bytes longer = file;
    // Three stray bytes behind the pixel chunk must not bring a warning or change the status.
    longer.insert(longer.end(), {0xFF, 0xFF, 0x12});
    auto picture = NewPicture();
    EXPECT_EQ(mapkit_decode(file.data(), file.size(), picture.get()), MAPKIT_OK);
    EXPECT_EQ(mapkit_decode(longer.data(), longer.size(), picture.get()), MAPKIT_OK);
    EXPECT_EQ(mapkit_read_chunks(file.data(), file.size(), picture.get()), MAPKIT_OK);
  }
  // A palette file of chunks alone, and one cut inside its M0 chunk.
  const Bytes palette = PaletteFile();
  auto picture = NewPicture();
  EXPECT_EQ(mapkit_read_chunks(palette.data(), palette.size(), picture.get()), MAPKIT_OK);
  // A file without a pixel chunk is no error for the decoder either.
  EXPECT_EQ(mapkit_decode(palette.data(), palette.size(), picture.get()), MAPKIT_OK);
  // M0 is the last chunk of the palette file, so 2 bytes off the end cut into its last triple.
  EXPECT_EQ(mapkit_read_chunks(palette.data(), palette.size() - 2, picture.get()),
            MAPKIT_WARNING_TRUNCATED);
}

// Every status of the decoders and readers; the writers' are in the buffer tests below.
TEST(MapkitApi, ArgumentAndInputRefusals) {
  auto picture = NewPicture();
  const Bytes sample = SampleFile();
  size_t written = 0;
  Bytes out(100);
  EXPECT_EQ(mapkit_decode(nullptr, 1, picture.get()), MAPKIT_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(mapkit_decode(sample.data(), sample.size(), nullptr), MAPKIT_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(mapkit_read_chunks(nullptr, 1, picture.get()), MAPKIT_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(mapkit_read_chunks(sample.data(), sample.size(), nullptr), MAPKIT_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(mapkit_decode(nullptr, 0, picture.get()), MAPKIT_OK);
  mapkit_picture_init(picture.get());
  EXPECT_EQ(mapkit_encode(nullptr, out.data(), out.size(), &written), MAPKIT_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(mapkit_encode(picture.get(), nullptr, out.size(), &written), MAPKIT_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(mapkit_encode(picture.get(), out.data(), out.size(), nullptr),
            MAPKIT_ERROR_BAD_ARGUMENT);
  for (const Writer writer :
       {mapkit_write_bitmap, mapkit_write_binary_image, mapkit_write_listing}) {
    EXPECT_EQ(writer(nullptr, 0, out.data(), out.size(), &written), MAPKIT_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(writer(picture.get(), 0, nullptr, out.size(), &written), MAPKIT_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(writer(picture.get(), 0, out.data(), out.size(), nullptr), MAPKIT_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(writer(picture.get(), 321, out.data(), out.size(), &written),
              MAPKIT_ERROR_BAD_ARGUMENT);
  }
  EXPECT_EQ(mapkit_read_bitmap(nullptr, 10, 0, picture.get()), MAPKIT_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(mapkit_read_bitmap(out.data(), out.size(), 321, picture.get()),
            MAPKIT_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(mapkit_read_binary_image(nullptr, 10, 0, picture.get()), MAPKIT_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(mapkit_read_binary_image(nullptr, 1, 0, picture.get()), MAPKIT_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(mapkit_read_binary_image(nullptr, 0, 0, picture.get()), MAPKIT_OK);
  EXPECT_EQ(picture->height, 0u);
  EXPECT_EQ(mapkit_read_binary_image(out.data(), out.size(), 0, nullptr),
            MAPKIT_ERROR_BAD_ARGUMENT);

  // Sizes a picture cannot have: in a file, and in the caller's struct.
  for (const auto& [width, height] : {std::pair{321, 1}, std::pair{1, 64001}, std::pair{0, 5}}) {
    const Bytes file = PixelChunk(static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height), Bytes(4, 0));
    EXPECT_EQ(mapkit_decode(file.data(), file.size(), picture.get()),
              MAPKIT_ERROR_UNSUPPORTED_SIZE);
    picture->width = static_cast<std::uint16_t>(width);
    picture->height = static_cast<std::uint16_t>(height);
    EXPECT_EQ(mapkit_encode(picture.get(), out.data(), out.size(), &written),
              MAPKIT_ERROR_UNSUPPORTED_SIZE);
    EXPECT_EQ(mapkit_write_bitmap(picture.get(), 0, out.data(), out.size(), &written),
              MAPKIT_ERROR_UNSUPPORTED_SIZE);
    EXPECT_EQ(mapkit_encode_bound(static_cast<unsigned>(width), static_cast<unsigned>(height)), 0u);
    EXPECT_EQ(mapkit_bitmap_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0),
              0u);
  }

  // Bitmaps: one map wrote, then broken in each way the reader tells apart.
  picture->width = 5;
  picture->height = 3;
  Bytes bitmap(mapkit_bitmap_size(5, 3, 0));
  ASSERT_EQ(mapkit_write_bitmap(picture.get(), 0, bitmap.data(), bitmap.size(), &written),
            MAPKIT_OK);
  EXPECT_EQ(mapkit_read_bitmap(bitmap.data(), bitmap.size(), 0, picture.get()), MAPKIT_OK);
  Bytes compressed = bitmap;
  compressed[30] = 1;  // biCompression: run-length coded
  EXPECT_EQ(mapkit_read_bitmap(compressed.data(), compressed.size(), 0, picture.get()),
            MAPKIT_ERROR_BITMAP_FORMAT);
  Bytes wide = bitmap;
  wide[18] = 0x41;  // biWidth 321
  wide[19] = 0x01;
  EXPECT_EQ(mapkit_read_bitmap(wide.data(), wide.size(), 0, picture.get()),
            MAPKIT_ERROR_BITMAP_SIZE);
  EXPECT_EQ(mapkit_read_bitmap(bitmap.data(), bitmap.size() - 1, 0, picture.get()),
            MAPKIT_ERROR_BITMAP_TRUNCATED);
  EXPECT_EQ(mapkit_read_bitmap(bitmap.data(), 20, 0, picture.get()), MAPKIT_ERROR_BITMAP_TRUNCATED);
  EXPECT_EQ(mapkit_read_bitmap(nullptr, 0, 0, picture.get()), MAPKIT_ERROR_BITMAP_TRUNCATED);
  // Rows said to start at the end of the data, or one byte past it: nothing there to read.
  for (const std::size_t offset : {bitmap.size(), bitmap.size() + 1}) {
    Bytes moved = bitmap;
    moved[10] = static_cast<std::uint8_t>(offset);
    moved[11] = static_cast<std::uint8_t>(offset >> 8);
    EXPECT_EQ(mapkit_read_bitmap(moved.data(), moved.size(), 0, picture.get()),
              MAPKIT_ERROR_BITMAP_TRUNCATED)
        << offset;
  }
}

// Outputs of no bytes, and of the fewest: *written says so exactly.
TEST(MapkitApi, EmptyOutputsAreWrittenAsNoBytes) {
  auto picture = NewPicture();
  mapkit_picture_init(picture.get());
  struct Case {
    unsigned width, height, grid;
  };
  // 0 x 0; five pixels re-cut into rows of seven: none; one pixel in a row of its own.
  const Case cases[] = {{0, 0, 0}, {5, 1, 7}, {1, 1, 0}};
  for (const Case c : cases) {
    picture->width = static_cast<std::uint16_t>(c.width);
    picture->height = static_cast<std::uint16_t>(c.height);
    for (const auto& [writer, sizer] :
         {std::pair<Writer, Sizer>{mapkit_write_binary_image, mapkit_binary_image_size},
          std::pair<Writer, Sizer>{mapkit_write_listing, mapkit_listing_size}}) {
      Bytes out(16, 0xA5);
      size_t written = 99;
      ASSERT_EQ(writer(picture.get(), c.grid, out.data(), out.size(), &written), MAPKIT_OK);
      EXPECT_EQ(written, sizer(c.width, c.height, c.grid)) << c.width << " x " << c.height;
    }
  }
  EXPECT_EQ(mapkit_binary_image_size(0, 0, 0), 0u);
  EXPECT_EQ(mapkit_listing_size(0, 0, 0), 0u);
  EXPECT_EQ(mapkit_binary_image_size(5, 1, 7), 0u);
}

// A too-small buffer is never written past its capacity; the writers whose size is known
// beforehand write nothing at all.
TEST(MapkitApi, SmallBuffersAreNeverOverrun) {
  auto picture = NewPicture();
  mapkit_picture_init(picture.get());
  picture->width = 7;
  picture->height = 5;
  // About a third of the pixels are 0x90, so the codes include escapes for the cuts to fall into.
  const Bytes pixels = RandomPixels(35, 5, 3);
  std::copy(pixels.begin(), pixels.end(), picture->pixels);
  // Lengths other than 0 make the encoder write the E0 and M0 chunks, so the capacities below end
  // within each kind of chunk.
  picture->e0_length = 258;
  picture->m0_length = 770;

  Bytes exact(mapkit_encode_bound(7, 5));
  size_t needed = 0;
  // The bound may exceed the file's real size. needed is the real one, and each capacity below it
  // must fail.
  ASSERT_EQ(mapkit_encode(picture.get(), exact.data(), exact.size(), &needed), MAPKIT_OK);
  constexpr std::uint8_t kGuard = 0xA5;
  for (size_t capacity = 0; capacity < needed; ++capacity) {
    // The buffer goes 64 bytes past the whole file, so an overrun lands on guard bytes instead of
    // outside the vector.
    Bytes out(needed + 64, kGuard);
    // Starts at 77, so the 0 expected below has to come from the call.
    size_t written = 77;
    ASSERT_EQ(mapkit_encode(picture.get(), out.data(), capacity, &written),
              MAPKIT_ERROR_BUFFER_TOO_SMALL)
        << capacity;
    EXPECT_EQ(written, 0u);
    // The check starts at capacity, not at 0: the encoder may fill the part it was given before it
    // finds that the rest does not fit.
    ASSERT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(capacity), out.end(),
                            [](std::uint8_t b) { return b == kGuard; }))
        << "written past capacity " << capacity;
  }
  Bytes out(needed);
  size_t written = 0;
  // The exact size must be enough, which puts the limit between needed - 1 and needed.
  EXPECT_EQ(mapkit_encode(picture.get(), out.data(), needed, &written), MAPKIT_OK);
  EXPECT_EQ(written, needed);

  struct Form {
    Writer writer;
    Sizer sizer;
  };
  for (const Form form : {Form{mapkit_write_bitmap, mapkit_bitmap_size},
                          Form{mapkit_write_binary_image, mapkit_binary_image_size},
                          Form{mapkit_write_listing, mapkit_listing_size}}) {
    for (const unsigned grid : {0u, 3u}) {
      const size_t size = form.sizer(7, 5, grid);
      for (size_t capacity = 0; capacity < size; ++capacity) {
        Bytes buffer(size + 16, kGuard);
        ASSERT_EQ(form.writer(picture.get(), grid, buffer.data(), capacity, &written),
                  MAPKIT_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(written, 0u);
        // Here the guard has to be whole from the first byte, because these writers know their
        // size before they write.
        ASSERT_TRUE(std::all_of(buffer.begin(), buffer.end(),
                                [](std::uint8_t b) { return b == kGuard; }));
      }
    }
  }
}

// The bound holds for the pictures that code worst: every pixel 0x90, 0x90 between other
// values, random bytes, and the sizes at the edges, each with both records.
TEST(MapkitApi, EncodeBoundHoldsForTheWorstPictures) {
  // The last argument sets the share of 0x90: with 1,000,000 it is left almost to chance, about 1
  // byte in 256, and with 2 it is a little over half.
  std::vector<std::pair<std::string, Bytes>> fills = {
      {"all 0x90", Bytes(64000, 0x90)},
      {"random", RandomPixels(64000, 21, 1000000)},
      {"random with 0x90", RandomPixels(64000, 22, 2)},
  };
  Bytes alternating(64000);
  for (std::size_t i = 0; i < alternating.size(); ++i) {
    // Odd i give 3, 10, 17 and so on, wrapping at 256, so the bytes between the 0x90s keep
    // changing.
    alternating[i] = i % 2 == 0 ? 0x90 : static_cast<std::uint8_t>(i * 7 / 2);
  }
  fills.emplace_back("0x90 between others", alternating);
  auto picture = NewPicture();
  mapkit_picture_init(picture.get());
  // Both lengths are those of whole chunks, so the decoded picture can match this one in its
  // length words too.
  picture->e0_length = 258;
  picture->m0_length = 770;
  for (const auto& [what, pixels] : fills) {
    std::copy(pixels.begin(), pixels.end(), picture->pixels);
    // The sizes use the start of one 64,000-byte fill. 7 x 9142 = 63,994 is the most that width 7
    // allows, since another row would make 64,001. 0 x 0 and 320 x 0 have no pixels and must still
    // encode and decode.
    for (const auto& [width, height] :
         {std::pair{320u, 200u}, std::pair{1u, 64000u}, std::pair{1u, 1u}, std::pair{0u, 0u},
          std::pair{320u, 0u}, std::pair{7u, 9142u}}) {
      picture->width = static_cast<std::uint16_t>(width);
      picture->height = static_cast<std::uint16_t>(height);
      const size_t bound = mapkit_encode_bound(width, height);
      Bytes out(bound);
      size_t written = 0;
      ASSERT_EQ(mapkit_encode(picture.get(), out.data(), out.size(), &written), MAPKIT_OK)
          << what << " " << width << " x " << height;
      EXPECT_LE(written, bound);
      out.resize(written);
      auto back = NewPicture();
      ASSERT_EQ(mapkit_decode(out.data(), out.size(), back.get()), MAPKIT_OK);
      ASSERT_EQ(PixelsOf(*back), PixelsOf(*picture)) << what;
      // Covers everything in front of the pixels, so size, lengths and both records must come back
      // as well.
      EXPECT_EQ(0, std::memcmp(back.get(), picture.get(), offsetof(mapkit_picture, pixels)));
    }
  }
}

// mapkit_encode's fast loop works at the end of a buffer of mapkit_encode_bound's size; with
// less room, or none past the file, the picture takes the plain path to the same file, and
// nothing is written past the capacity either way.
TEST(MapkitApi, EncodeGivesTheSameFileWithOrWithoutRoomForItsFastLoop) {
  const Bytes tile = RandomPixels(97, 31);
  Bytes pattern(64000);
  Bytes gradient(64000);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = tile[i % tile.size()];
    gradient[i] = static_cast<std::uint8_t>(i % 320 / 2 + i / 320 / 8);
  }
  const std::pair<std::string, Bytes> fills[] = {{"pattern", pattern},
                                                 {"gradient", gradient},
                                                 {"flat", Bytes(64000, 7)},
                                                 {"all 0x90", Bytes(64000, 0x90)},
                                                 {"random", RandomPixels(64000, 32)}};
  auto picture = NewPicture();
  mapkit_picture_init(picture.get());
  picture->width = 320;
  picture->height = 200;
  picture->m0_length = 770;
  const size_t bound = mapkit_encode_bound(320, 200);
  constexpr std::uint8_t kGuard = 0xA5;
  for (const auto& [what, pixels] : fills) {
    std::copy(pixels.begin(), pixels.end(), picture->pixels);
    Bytes file(bound);
    size_t size = 0;
    ASSERT_EQ(mapkit_encode(picture.get(), file.data(), file.size(), &size), MAPKIT_OK) << what;
    file.resize(size);
    // The bound less one byte, with the buffer's start at each alignment, which moves the
    // fast loop's space; then the file's own size.
    for (const size_t skew : {1u, 2u, 3u}) {
      Bytes out(bound + skew + 16, kGuard);
      size_t written = 0;
      ASSERT_EQ(mapkit_encode(picture.get(), out.data() + skew, bound - 1, &written), MAPKIT_OK);
      EXPECT_EQ(Bytes(out.begin() + skew, out.begin() + skew + written), file) << what;
      EXPECT_TRUE(std::all_of(out.begin() + skew + bound - 1, out.end(),
                              [](std::uint8_t b) { return b == kGuard; }))
          << what;
    }
    Bytes exact(size);
    size_t written = 0;
    ASSERT_EQ(mapkit_encode(picture.get(), exact.data(), size, &written), MAPKIT_OK);
    EXPECT_EQ(exact, file) << what;
  }
}

TEST(MapkitApi, ReadersTakeGridWidthsAsMapDoes) {
  const Bytes image = RandomPixels(1000, 31);
  auto picture = NewPicture();
  mapkit_picture_init(picture.get());
  ASSERT_EQ(mapkit_read_binary_image(image.data(), image.size(), 0, picture.get()), MAPKIT_OK);
  EXPECT_EQ(picture->width, 320);
  EXPECT_EQ(picture->height, 3);
  ASSERT_EQ(mapkit_read_binary_image(image.data(), image.size(), 7, picture.get()), MAPKIT_OK);
  EXPECT_EQ(picture->width, 7);
  EXPECT_EQ(picture->height, 142);
  const Bytes large(64001, 3);
  ASSERT_EQ(mapkit_read_binary_image(large.data(), large.size(), 1, picture.get()), MAPKIT_OK);
  EXPECT_EQ(picture->height, 64000);

  // A 10 x 6 bitmap re-cut into rows of 4: 15 rows, the pixels in the same order.
  picture->width = 10;
  picture->height = 6;
  std::copy(image.begin(), image.begin() + 60, picture->pixels);
  Bytes bitmap(mapkit_bitmap_size(10, 6, 0));
  size_t written = 0;
  ASSERT_EQ(mapkit_write_bitmap(picture.get(), 0, bitmap.data(), bitmap.size(), &written),
            MAPKIT_OK);
  auto back = NewPicture();
  ASSERT_EQ(mapkit_read_bitmap(bitmap.data(), bitmap.size(), 4, back.get()), MAPKIT_OK);
  EXPECT_EQ(back->width, 4);
  EXPECT_EQ(back->height, 15);
  EXPECT_EQ(PixelsOf(*back), Bytes(image.begin(), image.begin() + 60));
}

// The stack mapkit.h promises every call: 64 KiB. The sanitizers' redzones and their own
// calls take more of the same frames, so their builds give the threads twice as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackScale = 2;
#else
constexpr std::size_t kStackScale = 1;
#endif
constexpr std::size_t kCallStack = kStackScale * 64 * 1024;

// Runs work on a thread of size bytes of stack; a call that takes more crashes. On POSIX the
// stack is the test's own, with a megabyte of inaccessible memory below it, so that a frame
// larger than the rest of the stack cannot step over a guard page unseen.
void RunOnStack(std::size_t size, void (*work)(void*), void* argument) {
  struct Call {
    void (*work)(void*);
    void* argument;
  } call{work, argument};
#ifdef _WIN32
  const auto start = [](void* p) -> DWORD {
    const Call* c = static_cast<const Call*>(p);
    c->work(c->argument);
    return 0;
  };
  HANDLE thread =
      CreateThread(nullptr, size, start, &call, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  constexpr std::size_t kBelow = 1 << 20;
  // An anonymous mapping, whose descriptor is -1 by definition.
  // cppcheck-suppress invalidFunctionArg
  void* const region = mmap(nullptr, kBelow + size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  char* const stack = static_cast<char*>(region) + kBelow;
  ASSERT_EQ(mprotect(stack, size, PROT_READ | PROT_WRITE), 0);
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstack(&attributes, stack, size), 0);
  const auto start = [](void* p) -> void* {
    const Call* c = static_cast<const Call*>(p);
    c->work(c->argument);
    return nullptr;
  };
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, start, &call), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  munmap(region, kBelow + size);
#endif
}

// Every call on a thread of the stack mapkit.h promises, with the pictures that take each
// the furthest: random pixels (the encoder's longest table walks, the decoder's window
// slides), a repeated pattern (the encoder's jumps along longer strings) and both records;
// the encoder both with room for its fast loop and without.
TEST(MapkitApi, EveryCallRunsOnTheStackTheHeaderPromises) {
  struct Work {
    std::unique_ptr<mapkit_picture> picture = NewPicture();
    std::unique_ptr<mapkit_picture> pattern = NewPicture();
    std::unique_ptr<mapkit_picture> back = NewPicture();
    Bytes file = Bytes(mapkit_encode_bound(320, 200));
    Bytes bitmap = Bytes(mapkit_bitmap_size(320, 200, 0));
    Bytes listing = Bytes(mapkit_listing_size(320, 200, 0));
    Bytes image = Bytes(64000);
    std::vector<int> statuses;
  } work;
  for (mapkit_picture* picture : {work.picture.get(), work.pattern.get()}) {
    mapkit_picture_init(picture);
    picture->width = 320;
    picture->height = 200;
    picture->e0_length = 258;
    picture->m0_length = 770;
  }
  const Bytes pixels = RandomPixels(64000, 41);
  std::copy(pixels.begin(), pixels.end(), work.picture->pixels);
  const Bytes tile = RandomPixels(97, 42);
  for (std::size_t i = 0; i < 64000; ++i) work.pattern->pixels[i] = tile[i % tile.size()];
  RunOnStack(
      kCallStack,
      [](void* p) {
        Work& w = *static_cast<Work*>(p);
        std::vector<int>& s = w.statuses;
        size_t written = 0;
        size_t exact = 0;
        s.push_back(mapkit_encode(w.pattern.get(), w.file.data(), w.file.size(), &written));
        s.push_back(mapkit_encode(w.pattern.get(), w.file.data(), written, &exact));
        s.push_back(mapkit_encode(w.picture.get(), w.file.data(), w.file.size(), &written));
        s.push_back(mapkit_encode(w.picture.get(), w.file.data(), written, &exact));
        w.file.resize(exact);
        s.push_back(mapkit_version_number() == MAPKIT_VERSION_NUMBER ? 0 : -100);
        s.push_back(mapkit_version_string() != nullptr ? 0 : -100);
        s.push_back(mapkit_status_string(MAPKIT_OK) != nullptr ? 0 : -100);
        s.push_back(mapkit_read_chunks(w.file.data(), w.file.size(), w.back.get()));
        s.push_back(mapkit_decode(w.file.data(), w.file.size(), w.back.get()));
        s.push_back(
            mapkit_write_bitmap(w.back.get(), 0, w.bitmap.data(), w.bitmap.size(), &written));
        s.push_back(
            mapkit_write_listing(w.back.get(), 0, w.listing.data(), w.listing.size(), &written));
        s.push_back(
            mapkit_write_binary_image(w.back.get(), 0, w.image.data(), w.image.size(), &written));
        mapkit_picture_init(w.back.get());
        s.push_back(mapkit_read_bitmap(w.bitmap.data(), w.bitmap.size(), 0, w.back.get()));
        s.push_back(mapkit_read_binary_image(w.image.data(), w.image.size(), 0, w.back.get()));
        s.push_back(mapkit_encode_bound(320, 200) != 0 && mapkit_bitmap_size(320, 200, 0) != 0 &&
                            mapkit_binary_image_size(320, 200, 0) != 0 &&
                            mapkit_listing_size(320, 200, 0) != 0
                        ? 0
                        : -100);
      },
      &work);
  EXPECT_EQ(work.statuses, std::vector<int>(15, MAPKIT_OK));
  EXPECT_EQ(PixelsOf(*work.back), pixels);
}

TEST(MapkitApi, DecodesInSeveralThreadsAtOnceAgree) {
  const Corpus& corpus = TheCorpus();
  std::vector<Bytes> files;
  for (const std::string& name : corpus.maps) files.push_back(corpus.Read(name));
  // The expected bitmaps are made on one thread before the others start, and are only read
  // afterwards.
  std::vector<Bytes> expected;
  for (const Bytes& file : files) {
    auto picture = NewPicture();
    ASSERT_EQ(mapkit_decode(file.data(), file.size(), picture.get()), MAPKIT_OK);
    Bytes out(mapkit_bitmap_size(picture->width, picture->height, 0));
    size_t written = 0;
    ASSERT_EQ(mapkit_write_bitmap(picture.get(), 0, out.data(), out.size(), &written), MAPKIT_OK);
    expected.push_back(out);
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // Each thread counts in its own element, so no lock is needed, and the result is checked on the
  // main thread after the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      auto picture = NewPicture();
      Bytes out;
      for (int round = 0; round < kRounds; ++round) {
        // Threads start on different files and move on each round: with 3 files, thread 4 starts
        // at 4 % 3 = 1. So different pictures are in work at the same time.
        const std::size_t which = static_cast<std::size_t>(t + round) % files.size();
        const Bytes& file = files[which];
        size_t written = 0;
        const bool decoded = mapkit_decode(file.data(), file.size(), picture.get()) == MAPKIT_OK;
        // Refilled with zeros each round, so that bytes from the round before cannot hide a
        // missing write.
        out.assign(mapkit_bitmap_size(picture->width, picture->height, 0), 0);
        const bool wrote = mapkit_write_bitmap(picture.get(), 0, out.data(), out.size(),
                                               &written) == MAPKIT_OK;
        Bytes encoded(mapkit_encode_bound(picture->width, picture->height));
        const bool encoded_ok =
            mapkit_encode(picture.get(), encoded.data(), encoded.size(), &written) == MAPKIT_OK;
        encoded.resize(written);
        // Besides the bitmap, the file itself must come back: encoding a decoded corpus file has
        // to give its own bytes again.
        if (!decoded || !wrote || !encoded_ok || out != expected[which] || encoded != file) {
          ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  // The counters may be read only after all joins, and a std::thread destroyed while joinable
  // would end the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace

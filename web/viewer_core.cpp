// What the page asks of the library and of the PNG conversion. The page makes one work area
// (viewer_new), copies each file it is given into the work area's input and calls one of
// these; a result stays in the work area's output until the next call.
#include <emscripten/emscripten.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spng.h>

#include "codec/picture_reader.h"
#include "common/image.h"
#include "mapkit.h"
#include "pngtools/colours.h"
#include "pngtools/output_file.h"
#include "pngtools/png_conversion.h"

namespace {

// The pixel chunk a file holds, as the reader found it.
constexpr int kPixelsX0 = 0;
constexpr int kPixelsX1 = 1;
constexpr int kNoPixelChunk = -1;

// The reader sets its packing flag to 0 or 1 when it meets the pixel chunk; this value,
// set before, tells that it met none.
constexpr std::uint8_t kNoPackingSeen = 2;

// Statuses of the conversions to MAP files; their texts are in message.
constexpr int kConverted = 0;
constexpr int kRefused = 1;

struct ViewerWork {
  mapkit_picture picture;
  mapkit_picture palette;  // the palette file's records
  bool has_palette = false;
  bool needs_palette = false;  // the last PNG refused was truecolour or greyscale
  int pixel_chunk = kNoPixelChunk;
  pngtools::PngWork png_work;
  mapkit::PictureReader reader;
  std::array<std::uint8_t, 3 * 256> colours{};
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  std::string message;
  std::string name;
};

int Encode(ViewerWork& work) {
  const mapkit_picture& picture = work.picture;
  work.output.resize(mapkit_encode_bound(picture.width, picture.height));
  std::size_t written = 0;
  const int status = mapkit_encode(&picture, work.output.data(), work.output.size(), &written);
  work.output.resize(written);
  if (status != MAPKIT_OK) {
    work.message = std::string("cannot encode: ") + mapkit_status_string(status);
    return kRefused;
  }
  return kConverted;
}

// Which pixel chunk the input holds, read by the codec's own chunk reader.
int FindPixelChunk(ViewerWork& work) {
  mapkit::PictureState state;
  work.reader.decoder.nibble_flag = kNoPackingSeen;
  (void)mapkit::ReadPictureMemory(work.input.data(), work.input.size(),
                                  *reinterpret_cast<mapkit::ImageBuffer*>(work.picture.pixels),
                                  0, work.reader, state);
  const std::uint8_t flag = work.reader.decoder.nibble_flag;
  if (flag == kNoPackingSeen) return kNoPixelChunk;
  return flag == 0 ? kPixelsX0 : kPixelsX1;
}

using Writer = int (*)(const mapkit_picture*, unsigned, void*, std::size_t, std::size_t*) noexcept;

int WriteExchange(ViewerWork& work, std::size_t size, Writer write) {
  work.output.resize(size);
  std::size_t written = 0;
  const int status = write(&work.picture, 0, work.output.data(), size, &written);
  work.output.resize(written);
  return status;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE ViewerWork* viewer_new() {
  auto work = std::make_unique<ViewerWork>();
  mapkit_picture_init(&work->picture);
  mapkit_picture_init(&work->palette);
  return work.release();
}

EMSCRIPTEN_KEEPALIVE void viewer_free(ViewerWork* work) {
  delete work;
}

// Room for the next input of size bytes, for the page to fill.
EMSCRIPTEN_KEEPALIVE std::uint8_t* viewer_input(ViewerWork* work, std::size_t size) {
  work->input.resize(size);
  return work->input.data();
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* viewer_output(ViewerWork* work) {
  return work->output.data();
}

EMSCRIPTEN_KEEPALIVE std::size_t viewer_output_size(ViewerWork* work) {
  return work->output.size();
}

EMSCRIPTEN_KEEPALIVE const char* viewer_message(ViewerWork* work) {
  return work->message.c_str();
}

EMSCRIPTEN_KEEPALIVE mapkit_picture* viewer_picture(ViewerWork* work) {
  return &work->picture;
}

EMSCRIPTEN_KEEPALIVE unsigned viewer_width(ViewerWork* work) {
  return work->picture.width;
}

EMSCRIPTEN_KEEPALIVE unsigned viewer_height(ViewerWork* work) {
  return work->picture.height;
}

EMSCRIPTEN_KEEPALIVE unsigned viewer_e0_length(ViewerWork* work) {
  return work->picture.e0_length;
}

EMSCRIPTEN_KEEPALIVE unsigned viewer_m0_length(ViewerWork* work) {
  return work->picture.m0_length;
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* viewer_m0(ViewerWork* work) {
  return work->picture.m0;
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* viewer_pixels(ViewerWork* work) {
  return work->picture.pixels;
}

// The pixel chunk of the last decoded file: 0 X0, 1 X1, -1 none.
EMSCRIPTEN_KEEPALIVE int viewer_pixel_chunk(ViewerWork* work) {
  return work->pixel_chunk;
}

// Decodes the input as mapkit_decode does; also notes its pixel chunk. Returns the status.
EMSCRIPTEN_KEEPALIVE int viewer_decode(ViewerWork* work) {
  work->pixel_chunk = FindPixelChunk(*work);
  const int status = mapkit_decode(work->input.data(), work->input.size(), &work->picture);
  if (status == MAPKIT_ERROR_UNSUPPORTED_SIZE) {
    // The size the file gives, for the message.
    (void)mapkit_read_chunks(work->input.data(), work->input.size(), &work->picture);
  }
  return status;
}

// The decoded picture's colours as its bitmap shows them: red, green, blue of 256 entries.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* viewer_colours(ViewerWork* work) {
  const std::array<pngtools::Rgb, 256> table = pngtools::ColourTable(work->picture.m0);
  for (std::size_t i = 0; i < table.size(); ++i) {
    work->colours[3 * i] = table[i].red;
    work->colours[3 * i + 1] = table[i].green;
    work->colours[3 * i + 2] = table[i].blue;
  }
  return work->colours.data();
}

// The decoded picture as maptopng writes it. Returns 0 or libspng's error (in message).
EMSCRIPTEN_KEEPALIVE int viewer_make_png(ViewerWork* work) {
  pngtools::PngFile png;
  const int error = pngtools::PictureToPng(work->picture, work->picture.m0, png);
  const auto* bytes = static_cast<const std::uint8_t*>(png.data);
  if (error == 0) {
    work->output.assign(bytes, bytes + png.size);
  } else {
    work->output.clear();
    work->message = std::string("cannot make the PNG file: ") + spng_strerror(error);
  }
  pngtools::FreePng(png);
  return error;
}

// The decoded picture as map /B and map write it. Return mapkit's status.
EMSCRIPTEN_KEEPALIVE int viewer_make_bitmap(ViewerWork* work) {
  return WriteExchange(*work, mapkit_bitmap_size(work->picture.width, work->picture.height, 0),
                       mapkit_write_bitmap);
}

EMSCRIPTEN_KEEPALIVE int viewer_make_binary(ViewerWork* work) {
  return WriteExchange(*work,
                       mapkit_binary_image_size(work->picture.width, work->picture.height, 0),
                       mapkit_write_binary_image);
}

// Takes the input as the palette file, read for its records as -p and /P read it.
// Returns mapkit's status.
EMSCRIPTEN_KEEPALIVE int viewer_set_palette(ViewerWork* work) {
  const int status = mapkit_read_chunks(work->input.data(), work->input.size(), &work->palette);
  work->has_palette = status >= 0;
  return status;
}

// Whether the last PNG was refused for want of a palette file.
EMSCRIPTEN_KEEPALIVE int viewer_needs_palette(ViewerWork* work) {
  return work->needs_palette ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE void viewer_clear_palette(ViewerWork* work) {
  work->has_palette = false;
}

// The input PNG as pngtomap (-p with a palette file) makes it into a MAP file. Returns 0,
// or 1 with the reason in message.
EMSCRIPTEN_KEEPALIVE int viewer_png_to_map(ViewerWork* work) {
  pngtools::PngToPictureSettings settings;
  settings.palette = work->has_palette ? &work->palette : nullptr;
  const pngtools::PngResult result = pngtools::PngToPicture(
      work->input.data(), work->input.size(), settings, work->png_work, work->picture);
  work->needs_palette = result.status == pngtools::PngStatus::kNeedsPalette;
  if (result.status != pngtools::PngStatus::kConverted) {
    work->message = pngtools::DescribeRefusal(result);
    return kRefused;
  }
  return Encode(*work);
}

// The input bitmap as map /E /B (/P with a palette file) makes it into a MAP file: the
// MAP file carries exactly the chunks the palette file holds. Returns 0, or 1 with the
// reason in message.
EMSCRIPTEN_KEEPALIVE int viewer_bitmap_to_map(ViewerWork* work) {
  mapkit_picture& picture = work->picture;
  mapkit_picture_init(&picture);
  if (work->has_palette) {
    picture.e0_length = work->palette.e0_length;
    std::memcpy(picture.e0, work->palette.e0, sizeof picture.e0);
    picture.m0_length = work->palette.m0_length;
    std::memcpy(picture.m0, work->palette.m0, sizeof picture.m0);
  }
  const int status = mapkit_read_bitmap(work->input.data(), work->input.size(), 0, &picture);
  if (status != MAPKIT_OK) {
    work->message = mapkit_status_string(status);
    return kRefused;
  }
  return Encode(*work);
}

// The name maptopng (extension "png") or pngtomap ("map") gives the output of name.
EMSCRIPTEN_KEEPALIVE const char* viewer_output_name(ViewerWork* work, const char* name,
                                                    const char* extension) {
  work->name = pngtools::OutputNameFor(name, extension);
  return work->name.c_str();
}

}  // extern "C"

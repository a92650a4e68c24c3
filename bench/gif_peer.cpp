/*
 * Runs giflib entirely in memory by giving it callbacks in place of a file. Encoding appends what
 * giflib emits to the caller's vector, and decoding feeds it from a byte range with a moving
 * offset; both find their state through the UserData pointer. Each call opens a giflib handle,
 * goes through the records in the order the format requires and closes the handle again, so
 * nothing is kept between calls.
 */
#include "gif_peer.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

namespace bench {

namespace {

// giflib takes a return value different from count as a write error; the vector accepts
// everything, so count is returned.
int PutBytes(GifFileType* gif, const GifByteType* bytes, int count) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + count);
  return count;
}

struct MemorySource {
  const std::uint8_t* bytes;
  std::size_t size;
  // Never exceeds size, because GetBytes advances it by no more than what remains; the subtraction
  // there therefore cannot wrap.
  std::size_t offset;
};

int GetBytes(GifFileType* gif, GifByteType* bytes, int count) {
  auto* source = static_cast<MemorySource*>(gif->UserData);
  // Near the end the read is cut short: with 100 bytes, offset 96 and a request for 10, it
  // delivers 4. giflib sees the short count as a failed read.
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(count), source->size - source->offset);
  std::memcpy(bytes, source->bytes + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

}  // namespace

bool GifEncode(const mapkit::ImageBuffer& image, const mapkit::PictureState& picture,
               std::vector<std::uint8_t>& out) {
  out.clear();
  int error = 0;
  GifFileType* gif = EGifOpen(&out, PutBytes, &error);
  if (gif == nullptr) return false;
  // A plain grey ramp, since only the indexes matter to the comparison; the picture's own palette
  // is not carried over.
  GifColorType colours[256];
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<GifByteType>(i);
    colours[i] = GifColorType{v, v, v};
  }
  ColorMapObject* map = GifMakeMapObject(256, colours);
  // The chain stops at the first failure and keeps the required order: screen, image descriptor,
  // pixels. All rows go in as one long line, which giflib accepts up to the image's pixel count.
  bool ok = map != nullptr &&
            EGifPutScreenDesc(gif, picture.width, picture.height, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, picture.width, picture.height, false, nullptr) == GIF_OK &&
            EGifPutLine(gif, const_cast<GifPixelType*>(image.bytes.data()),
                        picture.width * picture.height) == GIF_OK;
  // giflib took its own copy of the map for the screen, so this one is released here; null is
  // allowed.
  GifFreeMapObject(map);
  // Closing writes the end of the GIF, so a failure here also means an unusable result.
  if (EGifCloseFile(gif, &error) != GIF_OK) ok = false;
  return ok;
}

bool GifDecode(const std::vector<std::uint8_t>& gif_bytes, mapkit::ImageBuffer& image) {
  MemorySource source{gif_bytes.data(), gif_bytes.size(), 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, GetBytes, &error);
  if (gif == nullptr) return false;
  // Stays false when the records end before an image is found.
  bool ok = false;
  GifRecordType type = UNDEFINED_RECORD_TYPE;
  while (DGifGetRecordType(gif, &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
    if (type == IMAGE_DESC_RECORD_TYPE) {
      ok = DGifGetImageDesc(gif) == GIF_OK &&
           DGifGetLine(gif, image.bytes.data(), gif->Image.Width * gif->Image.Height) == GIF_OK;
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* extension = nullptr;
      if (DGifGetExtension(gif, &code, &extension) != GIF_OK) break;
      // An extension comes in sub-blocks, and all must be read, up to the null that ends them,
      // before the next record can be.
      while (extension != nullptr) {
        if (DGifGetExtensionNext(gif, &extension) != GIF_OK) break;
      }
    }
  }
  DGifCloseFile(gif, &error);
  return ok;
}

}  // namespace bench

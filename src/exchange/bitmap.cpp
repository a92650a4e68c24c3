#include "bitmap.h"

namespace mapkit {

OutputResult BitmapWriter(FileHandle, const ImageBuffer&, std::uint16_t, std::uint16_t,
                          const M0Record&) {
  return OutputResult::kWriteFailed;
}

BitmapReadResult BitmapReader(FileHandle, ImageBuffer&, PictureState&) { return {}; }

}  // namespace mapkit

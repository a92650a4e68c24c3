#include "picture_reader.h"

namespace mapkit {

ReadResult ReadPictureFile(const char*, ImageBuffer&, std::uint16_t, PictureReader&, PictureState&) {
  return ReadResult::kCannotOpen;
}

ReadResult ReadPictureMemory(const std::uint8_t*, std::size_t, ImageBuffer&, std::uint16_t,
                             PictureReader&, PictureState&) {
  return ReadResult::kCannotOpen;
}

}  // namespace mapkit

#include "image_output.h"

namespace mapkit {

OutputResult ImageOutput(FileHandle, const ImageBuffer&, OutputKind, const PictureState&,
                         std::uint16_t) {
  return OutputResult::kWriteFailed;
}

std::size_t FormatHexLine(const std::uint8_t*, std::size_t, char*) { return 0; }

}  // namespace mapkit

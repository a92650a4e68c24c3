// PictureWriter: codes the picture in the image buffer into a new MAP file: the present E0
// and M0 records, then one X0 chunk. It never prints.
#pragma once

#include <cstdint>

#include "common/image.h"

namespace mapkit {

// 1 when the file was created and every write and finishing step succeeded, else 0. A
// picture larger than the image buffer is refused before any file is created.
int WritePictureFile(const char* path, const ImageBuffer& image, const PictureState& picture);

}  // namespace mapkit

// PictureWriter: codes the picture in the image buffer into a new MAP file: the present E0
// and M0 records, then one X0 chunk. It never prints.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "common/stream.h"

namespace mapkit {

// 1 when the file was created and every write and finishing step succeeded, else 0. A
// picture larger than the image buffer is refused before any file is created.
int WritePictureFile(const char* path, const ImageBuffer& image, const PictureState& picture);

// The same into an output that is already open (a file is left open). 0, or the error code
// of the step that failed (ENOBUFS when memory ran out of room, EINVAL for a picture larger
// than the image buffer, before anything is written).
int WritePictureStream(Stream output, const ImageBuffer& image, const PictureState& picture);

}  // namespace mapkit

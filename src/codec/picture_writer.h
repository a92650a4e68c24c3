// PictureWriter: codes the picture in the image buffer into a new MAP file: the present E0
// and M0 records, then one X0 chunk. It never prints.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "common/stream.h"

namespace mapkit {

// Codes the picture into an output that is already open (and left open). 0, or the error
// code of the step that failed (ENOBUFS when memory ran out of room, EINVAL for a picture
// larger than the image buffer, before anything is written).
int WritePictureStream(Stream output, const ImageBuffer& image, const PictureState& picture);

}  // namespace mapkit

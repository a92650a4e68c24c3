// The bundled sample picture: a 320 x 200 test card drawn by code, with its own palette.
#pragma once

#include "common/image.h"

namespace sample {

// Fills the picture: its width, height, the pixels and a present M0 record.
void DrawTestCard(mapkit::ImageBuffer& image, mapkit::PictureState& picture);

}  // namespace sample

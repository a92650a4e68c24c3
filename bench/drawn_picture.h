// Pictures drawn the way game pictures are: flat and textured shapes over dithered bands
// of a 16-colour ramp, with an M0 palette of random colours and, for even seeds, an E0
// record. The same seed and size give the same picture.
#pragma once

#include <string>

#include "mapkit.h"

namespace bench {

// Sets width, height, pixels and both records (width * height at most 64,000).
void DrawGamePicture(unsigned seed, int width, int height, mapkit_picture& picture);

// Writes the picture as map /E writes it; prints why on failure.
bool WriteMapFile(const std::string& path, const mapkit_picture& picture);

}  // namespace bench

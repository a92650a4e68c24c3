// The peer codec for the comparison: giflib's LZW on the same pictures, encoded into and
// decoded from memory. Built only when giflib is installed (MAP_BENCH_HAVE_GIFLIB).
#pragma once

#include <cstdint>
#include <vector>

#include "common/image.h"

namespace bench {

// Codes the picture as a GIF of 8-bit indexes into out (cleared first; its capacity is
// kept, so a warm vector costs no allocation). False when giflib reports an error.
bool GifEncode(const mapkit::ImageBuffer& image, const mapkit::PictureState& picture,
               std::vector<std::uint8_t>& out);

// Decodes the first image of a GIF held in memory into image. False on an error.
bool GifDecode(const std::vector<std::uint8_t>& gif, mapkit::ImageBuffer& image);

}  // namespace bench

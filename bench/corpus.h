// The benchmark pictures: 320 x 200 palette pictures made by code, each with a short name
// that the benchmark names and the summary table use.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/image.h"

namespace bench {

struct CorpusPicture {
  std::string_view name;
  std::string_view description;
  void (*make)(mapkit::ImageBuffer& image, mapkit::PictureState& picture);
};

// Every picture fills all 64,000 bytes and sets width 320, height 200.
std::span<const CorpusPicture> Corpus();

}  // namespace bench

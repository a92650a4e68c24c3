// Draws a folder of 320 x 200 MAP pictures for the whole-process benchmarks, made the way
// game pictures are: flat and textured shapes over dithered bands of colour, each with its
// own M0 palette (and every other one an E0 record), written as map /E writes them.
//   map_draw_pictures FOLDER COUNT
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "drawn_picture.h"
#include "mapkit.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: map_draw_pictures FOLDER COUNT\n", stderr);
    return 1;
  }
  const std::string folder = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  auto picture = std::make_unique<mapkit_picture>();
  for (long i = 0; i < count; ++i) {
    bench::DrawGamePicture(static_cast<unsigned>(i), kWidth, kHeight, *picture);
    char name[32];
    std::snprintf(name, sizeof name, "/P%04ld.MAP", i);
    if (!bench::WriteMapFile(folder + name, *picture)) return 2;
  }
  return 0;
}

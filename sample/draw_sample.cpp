// Draws the test card and writes it as a MAP file: draw_sample OUT.MAP
#include <cstdio>
#include <memory>

#include "codec/picture_writer.h"
#include "exchange/picture_file.h"
#include "test_card.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: draw_sample OUT.MAP\n", stderr);
    return 1;
  }
  auto image = std::make_unique<mapkit::ImageBuffer>();
  mapkit::PictureState picture;
  sample::DrawTestCard(*image, picture);
  if (mapkit::WritePictureFile(argv[1], *image, picture) == 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 2;
  }
  return 0;
}

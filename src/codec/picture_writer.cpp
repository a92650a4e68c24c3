#include "picture_writer.h"

namespace mapkit {

int WritePictureFile(const char*, const ImageBuffer&, const PictureState&) { return 0; }

}  // namespace mapkit

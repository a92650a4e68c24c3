// MAP files by name: the codec's reader and writer on a file that is opened (or created)
// here and closed again before returning.
#pragma once

#include <cstdint>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"

namespace mapkit {

// ReadPictureStream on the ordinary file at path; kCannotOpen when it cannot be opened.
ReadResult ReadPictureFile(const char* path, ImageBuffer& image, std::uint16_t mode,
                           PictureReader& reader, PictureState& picture);

// 1 when the file was created and every write and finishing step succeeded, else 0. A
// picture larger than the image buffer is refused before any file is created.
int WritePictureFile(const char* path, const ImageBuffer& image, const PictureState& picture);

}  // namespace mapkit

#include "picture_file.h"

#include "common/file_stream.h"

namespace mapkit {

ReadResult ReadPictureFile(const char* path, ImageBuffer& image, std::uint16_t mode,
                           PictureReader& reader, PictureState& picture) {
  FileHandle handle;
  if (OpenOrdinaryFileForReading(path, handle) != 0) return ReadResult::kCannotOpen;
  const ReadResult result = ReadPictureStream(FileStream(handle), image, mode, reader, picture);
  (void)CloseFile(handle);
  return result;
}

int WritePictureFile(const char* path, const ImageBuffer& image, const PictureState& picture) {
  const std::uint32_t count = std::uint32_t{picture.width} * picture.height;
  if (count > kImageBufferSize) return 0;
  FileHandle handle;
  if (CreateFileForWriting(path, handle) != 0) return 0;
  FastLoopSpace space;
  int status = WritePictureStream(FileStream(handle), image, picture, &space);
  if (const int error = CloseFile(handle); error != 0) status = error;
  return status == 0 ? 1 : 0;
}

}  // namespace mapkit

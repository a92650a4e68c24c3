#include "pngtools/palette_file.h"

#include <cstdint>
#include <vector>

#include "pngtools/messages.h"
#include "pngtools/output_file.h"

namespace pngtools {

bool BeginsAsMapFile(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 4) return false;
  return bytes[0] == 'X' || (bytes[1] == '0' && (bytes[0] == 'E' || bytes[0] == 'M'));
}

bool ReadPaletteFile(const char* program, const std::string& name, mapkit_picture& palette) {
  std::vector<std::uint8_t> bytes;
  if (const int error = ReadWholeFile(name, bytes); error != 0) {
    Complain(program, ShownName(name, false),
             "cannot read the palette file: " + DescribeFileError(error));
    return false;
  }
  const int status = mapkit_read_chunks(bytes.data(), bytes.size(), &palette);
  if (status < 0) {
    Complain(program, ShownName(name, false), mapkit_status_string(status));
    return false;
  }
  if (status == MAPKIT_WARNING_TRUNCATED) {
    Complain(program, ShownName(name, false), "warning: a chunk of the palette file is cut short");
  }
  return true;
}

}  // namespace pngtools

// The palette file of -p: a MAP file read for its chunks alone, as map /P reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mapkit.h"

namespace pngtools {

// Reads the records of the palette file into palette; on failure prints the message and
// returns false. A chunk cut short is a warning.
// Whether bytes begin as a MAP file: with an E0, M0 or pixel chunk.
bool BeginsAsMapFile(const std::vector<std::uint8_t>& bytes);

bool ReadPaletteFile(const char* program, const std::string& name, mapkit_picture& palette);

}  // namespace pngtools

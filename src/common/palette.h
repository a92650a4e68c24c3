// The built-in palette: 256 triples of 6-bit red, green, blue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mapkit {

std::array<std::uint8_t, 768> BuiltInPalette();

}  // namespace mapkit

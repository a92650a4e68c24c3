// The command line: switches, file names and their completion. Nothing here prints or
// touches a file; the run flow turns the results into messages and exit statuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/image.h"

namespace mapdriver {

// Which way a run converts: a MAP picture to an output file, or a file to a MAP picture.
enum class Direction : std::uint8_t { kDecode, kEncode };

inline constexpr std::size_t kMaxPathLength = 79;  // an 80-byte field with its terminator
inline constexpr int kMinArguments = 2;
inline constexpr int kMaxArguments = 6;

struct Settings {
  Direction direction = Direction::kDecode;
  mapkit::OutputKind kind = mapkit::OutputKind::kBinaryImage;
  std::uint16_t grid_width = 0;  // 0: not given
  std::string from_file;
  std::string to_file;
  std::string palette_file;  // empty: no palette file
};

enum class ParseStatus : std::uint8_t {
  kAccepted,
  kUsage,            // the usage text
  kIllegalArgument,  // "Illegal argument %s\n" with argument, then the usage text
  kIllegalWidth,     // "Illegal width %d\n" with width_value
  kCantEncodeText,   // "Can't encode text files\n;"
  kNameTooLong,      // "File name too long: %s\n" with argument
};

struct ParseResult {
  ParseStatus status = ParseStatus::kAccepted;
  std::string argument;
  int width_value = 0;
};

// The arguments without the program name.
ParseResult ParseCommandLine(int count, const char* const* arguments, Settings& settings);

// Reads a /W value: leading blanks, an optional sign, digits up to the first other
// character; no digits read as 0; values beyond int saturate.
int ReadWidthValue(const char* text);

// Derives toFile when it was not given and appends the default extensions. A name holding
// a "." anywhere has an extension. Fails with kNameTooLong when a completed name is longer
// than 79 characters (argument names it).
ParseResult CompleteFileNames(Settings& settings);

}  // namespace mapdriver

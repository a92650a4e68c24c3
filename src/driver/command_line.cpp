/*
 * Turns the argument list into Settings in two steps, which the caller runs in order.
 * ParseCommandLine sends arguments that begin with / to ApplySwitch and takes the others as file
 * names. CompleteFileNames then fills in a missing output name and the extensions, which depend on
 * the final direction and kind. The first refusal ends either step, and Settings may be partly
 * changed by then.
 */
#include "driver/command_line.h"

#include <climits>

namespace mapdriver {

namespace {

using mapkit::OutputKind;

constexpr int kLowestWidth = 1;
constexpr int kHighestWidth = mapkit::kMaxPictureWidth;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char FoldToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool HasExtension(const std::string& name) {
  return name.find('.') != std::string::npos;
}

ParseResult Refuse(ParseStatus status, std::string argument = {}, int width = 0) {
  return ParseResult{status, std::move(argument), width};
}

// Applies one switch; returns kAccepted or the refusal.
ParseResult ApplySwitch(const char* argument, Settings& settings) {
  const char letter = FoldToUpper(argument[1]);
  // A bare / has its terminator at argument[1], so argument + 2 would point past the string. The
  // value is empty in that case, and the switch below ends in kIllegalArgument.
  const char* value = argument[1] == '\0' ? argument + 1 : argument + 2;
  switch (letter) {
    case 'D':
      settings.direction = Direction::kDecode;
      break;
    case 'E':
      settings.direction = Direction::kEncode;
      break;
    case 'I':
      settings.kind = OutputKind::kBinaryImage;
      break;
    case 'T':
      settings.kind = OutputKind::kTextFile;
      break;
    case 'B':
      settings.kind = OutputKind::kWindowsBmp;
      break;
    case 'P': {
      std::string path = value;
      if (path.size() > kMaxPathLength) return Refuse(ParseStatus::kNameTooLong, path);
      settings.palette_file = std::move(path);
      break;
    }
    case 'W': {
      // /W without digits reads as 0 and is refused, so an accepted switch never stores the 0 that
      // means "not given".
      const int width = ReadWidthValue(value);
      if (width < kLowestWidth || width > kHighestWidth) {
        return Refuse(ParseStatus::kIllegalWidth, {}, width);
      }
      settings.grid_width = static_cast<std::uint16_t>(width);
      break;
    }
    default:
      return Refuse(ParseStatus::kIllegalArgument, argument);
  }
  return {};
}

}  // namespace

int ReadWidthValue(const char* text) {
  while (IsBlank(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Clamping after each digit keeps the next multiplication by 10 within long long, however many
    // digits follow. The bound is one above INT_MAX so that -2147483648 still comes out exactly;
    // without a minus sign the same digits end as INT_MAX.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

ParseResult ParseCommandLine(int count, const char* const* arguments, Settings& settings) {
  if (count < kMinArguments || count > kMaxArguments) return Refuse(ParseStatus::kUsage);
  int names = 0;
  for (int i = 0; i < count; ++i) {
    const char* argument = arguments[i];
    if (argument[0] == '/') {
      ParseResult result = ApplySwitch(argument, settings);
      if (result.status != ParseStatus::kAccepted) return result;
      continue;
    }
    std::string name = argument;
    if (name.size() > kMaxPathLength) return Refuse(ParseStatus::kNameTooLong, name);
    (names == 0 ? settings.from_file : settings.to_file) = std::move(name);
    ++names;
  }
  // A third name has already replaced to_file when this test refuses it. As two arguments are the
  // minimum, a single name needs a switch beside it, as in A.MAP /D.
  if (names < 1 || names > 2) return Refuse(ParseStatus::kUsage);
  // Tested after the loop because /T and /E may come in either order.
  if (settings.direction == Direction::kEncode && settings.kind == OutputKind::kTextFile) {
    return Refuse(ParseStatus::kCantEncodeText);
  }
  return {};
}

ParseResult CompleteFileNames(Settings& settings) {
  const bool from_has_extension = HasExtension(settings.from_file);
  bool to_has_extension = false;
  if (!settings.to_file.empty()) {
    to_has_extension = HasExtension(settings.to_file);
  } else {
    // Without a dot, find gives npos and the whole name is kept. A name cut at its first dot has
    // no extension, so to_has_extension stays false: decoding A.MAP with /T gives A here and A.LST
    // below.
    settings.to_file = settings.from_file.substr(0, settings.from_file.find('.'));
  }

  const bool decode = settings.direction == Direction::kDecode;
  const char* picture_extension = settings.kind == OutputKind::kWindowsBmp ? ".BMP"
                                  : settings.kind == OutputKind::kTextFile ? ".LST"
                                                                           : ".BIN";
  if (!from_has_extension) settings.from_file += decode ? ".MAP" : picture_extension;
  if (!to_has_extension) settings.to_file += decode ? picture_extension : ".MAP";

  // Completion can add four characters, so a name of 76 that the parser accepted grows to 80 and
  // is refused here.
  for (const std::string* name : {&settings.from_file, &settings.to_file}) {
    if (name->size() > kMaxPathLength) return Refuse(ParseStatus::kNameTooLong, *name);
  }
  return {};
}

}  // namespace mapdriver

// The command line on arbitrary argument lists: the input is cut at every 0 byte into
// arguments (up to 12, so that refused counts are reached too), then parsed and completed
// as the run does. No file is touched.
//
// Each input checks what the run relies on after an accepted command line: every path fits
// its 80-byte field, names that begin with "/" are switches, a grid width is 0 or 1 to 320, a text
// file is never encoded, and the /W reading matches the C library's reading of a decimal
// number (saturated to int).
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/command_line.h"

namespace {

using mapdriver::ParseStatus;

constexpr std::size_t kMostArguments = 12;

void Check(bool condition) {
  if (!condition) std::abort();
}

int ReferenceWidthValue(const char* text) {
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      words.back().push_back(static_cast<char>(data[i]));
    } else if (words.size() == kMostArguments) {
      break;
    } else {
      words.emplace_back();
    }
  }
  if (size == 0) words.clear();
  std::vector<const char*> arguments;
  arguments.reserve(words.size());
  for (const std::string& word : words) arguments.push_back(word.c_str());

  for (const std::string& word : words) {
    if (word.size() >= 2 && (word[1] == 'W' || word[1] == 'w')) {
      Check(mapdriver::ReadWidthValue(word.c_str() + 2) == ReferenceWidthValue(word.c_str() + 2));
    }
  }

  mapdriver::Settings settings;
  const mapdriver::ParseResult parsed =
      mapdriver::ParseCommandLine(static_cast<int>(arguments.size()), arguments.data(), settings);
  const int count = static_cast<int>(arguments.size());
  if (count < mapdriver::kMinArguments || count > mapdriver::kMaxArguments) {
    Check(parsed.status == ParseStatus::kUsage);
  }
  if (parsed.status == ParseStatus::kIllegalWidth) {
    Check(parsed.width_value < 1 || parsed.width_value > mapkit::kMaxPictureWidth);
  }
  if (parsed.status != ParseStatus::kAccepted) return 0;

  Check(settings.from_file.empty() || settings.from_file[0] != '/');
  Check(settings.grid_width <= mapkit::kMaxPictureWidth);
  Check(!(settings.direction == mapdriver::Direction::kEncode &&
          settings.kind == mapkit::OutputKind::kTextFile));
  Check(settings.palette_file.size() <= mapdriver::kMaxPathLength);

  const mapdriver::ParseResult completed = mapdriver::CompleteFileNames(settings);
  if (completed.status != ParseStatus::kAccepted) {
    Check(completed.status == ParseStatus::kNameTooLong);
    return 0;
  }
  for (const std::string* name : {&settings.from_file, &settings.to_file}) {
    Check(!name->empty() && name->size() <= mapdriver::kMaxPathLength);
    Check(name->find('.') != std::string::npos);
  }
  return 0;
}

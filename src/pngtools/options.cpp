#include "pngtools/options.h"

#include <cstring>

namespace pngtools {

namespace {

ParsedCommandLine Refuse(std::string message) {
  return ParsedCommandLine{CommandLine::kRefused, std::move(message)};
}

bool TakesArgument(char option) {
  return option == 'p' || option == 'o';
}

// A long option beyond --help and --version; false when the tool has no such option.
bool TakeLongOption(const char* word, unsigned long_options, ToolOptions& options) {
  if ((long_options & kRemapOption) != 0 && std::strcmp(word, "--remap") == 0) {
    options.remap = true;
    return true;
  }
  if ((long_options & kFullRangeOption) != 0 && std::strcmp(word, "--full-range") == 0) {
    options.full_range = true;
    return true;
  }
  return false;
}

}  // namespace

ParsedCommandLine ParseToolOptions(int argc, const char* const* argv, unsigned long_options,
                                   ToolOptions& options) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-' || word[1] == '\0') break;
    if (std::strcmp(word, "--") == 0) {
      ++i;
      break;
    }
    if (word[1] == '-') {
      if (std::strcmp(word, "--help") == 0) return ParsedCommandLine{CommandLine::kHelp, ""};
      if (std::strcmp(word, "--version") == 0) {
        return ParsedCommandLine{CommandLine::kVersion, ""};
      }
      if (TakeLongOption(word, long_options, options)) continue;
      return Refuse(std::string("unknown option ") + word);
    }
    for (const char* c = word + 1; *c != '\0'; ++c) {
      if (*c == 'f') {
        options.force = true;
      } else if (*c == 'v') {
        options.verbose = true;
      } else if (TakesArgument(*c)) {
        const char option = *c;
        std::string value;
        if (c[1] != '\0') {
          value = c + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          return Refuse(std::string("option -") + option + " needs an argument");
        }
        if (option == 'p') {
          options.palette = value;
          options.has_palette = true;
        } else {
          options.output = value;
          options.has_output = true;
        }
        break;
      } else {
        return Refuse(std::string("unknown option -") + *c);
      }
    }
  }
  for (; i < argc; ++i) options.files.emplace_back(argv[i]);
  if (options.files.empty()) return Refuse("no input file");
  if (options.has_output && options.files.size() > 1) {
    return Refuse("-o names the output of one input file, not of " +
                  std::to_string(options.files.size()));
  }
  if (options.remap && !options.has_palette) return Refuse("--remap needs a palette (-p)");
  return ParsedCommandLine{};
}

}  // namespace pngtools

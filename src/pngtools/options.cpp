#include "pngtools/options.h"

#include <cstring>

namespace pngtools {

namespace {

ParsedCommandLine Refuse(std::string message) {
  return ParsedCommandLine{CommandLine::kRefused, std::move(message)};
}

ParsedCommandLine Accepted() {
  return ParsedCommandLine{};
}

// The command line's words after the program's name, taken one at a time.
struct Words {
  int count;
  const char* const* word;
  int next = 1;

  bool AtEnd() const { return next >= count; }
  const char* Peek() const { return word[next]; }
  const char* Take() { return word[next++]; }
};

// -p or -o: its argument is the rest of its word, or else the next word.
ParsedCommandLine TakeArgumentOption(char option, const char* rest, Words& words,
                                     ToolOptions& options) {
  std::string value;
  if (*rest != '\0') {
    value = rest;
  } else if (!words.AtEnd()) {
    value = words.Take();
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
  return Accepted();
}

// One word of short options after its '-', grouped (-fv); an option with an argument ends
// the group.
ParsedCommandLine TakeShortOptions(const char* letters, Words& words, ToolOptions& options) {
  for (const char* c = letters; *c != '\0'; ++c) {
    if (*c == 'f') {
      options.force = true;
    } else if (*c == 'v') {
      options.verbose = true;
    } else if (*c == 'p' || *c == 'o') {
      return TakeArgumentOption(*c, c + 1, words, options);
    } else {
      return Refuse(std::string("unknown option -") + *c);
    }
  }
  return Accepted();
}

// --help, --version, and the long options of long_options.
ParsedCommandLine TakeLongOption(const char* word, unsigned long_options, ToolOptions& options) {
  if (std::strcmp(word, "--help") == 0) return ParsedCommandLine{CommandLine::kHelp, ""};
  if (std::strcmp(word, "--version") == 0) return ParsedCommandLine{CommandLine::kVersion, ""};
  if ((long_options & kRemapOption) != 0 && std::strcmp(word, "--remap") == 0) {
    options.remap = true;
    return Accepted();
  }
  if ((long_options & kFullRangeOption) != 0 && std::strcmp(word, "--full-range") == 0) {
    options.full_range = true;
    return Accepted();
  }
  return Refuse(std::string("unknown option ") + word);
}

// What the options and files say together.
ParsedCommandLine CheckFiles(const ToolOptions& options) {
  if (options.files.empty()) return Refuse("no input file");
  if (options.has_output && options.files.size() > 1) {
    return Refuse("-o names the output of one input file, not of " +
                  std::to_string(options.files.size()));
  }
  if (options.remap && !options.has_palette) return Refuse("--remap needs a palette (-p)");
  return Accepted();
}

}  // namespace

ParsedCommandLine ParseToolOptions(int argc, const char* const* argv, unsigned long_options,
                                   ToolOptions& options) {
  Words words{argc, argv};
  while (!words.AtEnd()) {
    const char* word = words.Peek();
    if (word[0] != '-' || word[1] == '\0') break;
    words.Take();
    if (std::strcmp(word, "--") == 0) break;
    ParsedCommandLine step = word[1] == '-' ? TakeLongOption(word, long_options, options)
                                            : TakeShortOptions(word + 1, words, options);
    if (step.outcome != CommandLine::kRun) return step;
  }
  while (!words.AtEnd()) options.files.emplace_back(words.Take());
  return CheckFiles(options);
}

}  // namespace pngtools

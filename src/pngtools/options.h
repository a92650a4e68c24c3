// The command line of the PNG tools, by the usual POSIX rules: options first, grouped or
// apart (-fv), an option's argument attached or as the next word (-pPAL.MAP, -p PAL.MAP),
// "--" or the first operand ends the options, "-" is an operand. --help, --version and,
// where the tool has them, --remap and --full-range are the long options.
#pragma once

#include <string>
#include <vector>

namespace pngtools {

struct ToolOptions {
  bool force = false;
  bool verbose = false;
  bool remap = false;
  bool full_range = false;
  bool has_palette = false;
  bool has_output = false;
  std::string palette;
  std::string output;
  std::vector<std::string> files;
};

enum class CommandLine { kRun, kHelp, kVersion, kRefused };

struct ParsedCommandLine {
  CommandLine outcome = CommandLine::kRun;
  std::string message;  // why it was refused
};

// The long options a tool has beyond --help and --version, or-ed together.
enum LongOptions : unsigned { kNoLongOptions = 0, kRemapOption = 1, kFullRangeOption = 2 };

ParsedCommandLine ParseToolOptions(int argc, const char* const* argv, unsigned long_options,
                                   ToolOptions& options);

// Exit statuses of the tools.
constexpr int kExitConverted = 0;
constexpr int kExitRefused = 1;
constexpr int kExitFailed = 2;

}  // namespace pngtools

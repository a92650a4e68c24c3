// What maptopng and pngtomap do around their conversions: the command line (usage, version,
// refusal), the palette file of -p, every FILE in turn, and the exit status.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "mapkit.h"
#include "pngtools/messages.h"
#include "pngtools/options.h"
#include "pngtools/palette_file.h"

namespace pngtools {

// Run holds the options and the palette (null without -p); convert(file, run) converts one
// FILE and tells whether it did.
template <typename Run, typename Convert>
int RunConverter(const char* program, const char* usage, bool accepts_remap, int argc,
                 char** argv, Run& run, Convert convert) {
  const ParsedCommandLine parsed = ParseToolOptions(argc, argv, accepts_remap, run.options);
  switch (parsed.outcome) {
    case CommandLine::kHelp:
      std::fputs(usage, stdout);
      return kExitConverted;
    case CommandLine::kVersion:
      PrintVersion(program);
      return kExitConverted;
    case CommandLine::kRefused:
      ComplainAboutCommandLine(program, parsed.message);
      return kExitRefused;
    case CommandLine::kRun:
      break;
  }
  if (run.options.has_palette) {
    run.palette = std::make_unique<mapkit_picture>();
    if (!ReadPaletteFile(program, run.options.palette, *run.palette)) return kExitFailed;
  }
  int status = kExitConverted;
  for (const std::string& file : run.options.files) {
    if (!convert(file, run)) status = kExitFailed;
  }
  if (std::fflush(stdout) != 0) status = kExitFailed;
  return status;
}

}  // namespace pngtools

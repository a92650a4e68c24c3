// What maptopng and pngtomap do around their conversions: the command line (usage, version,
// refusal), the palette file of -p, every FILE in turn with its output, and the exit status.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "mapkit.h"
#include "platform/file.h"
#include "platform/replacement.h"
#include "pngtools/messages.h"
#include "pngtools/options.h"
#include "pngtools/output_file.h"
#include "pngtools/palette_file.h"

namespace pngtools {

// The output of FILE: -o's, standard output for standard input, else FILE with extension.
inline std::string OutputOf(const std::string& file, const char* extension,
                            const ToolOptions& options) {
  if (options.has_output) return options.output;
  if (IsStandardStream(file)) return "-";
  return OutputNameFor(file, extension);
}

// One FILE: an existing output is refused without -f, the input is read whole into
// run.input, make(shown_name, run, size) turns it into run.picture and the first size bytes
// of run.output (or says why not), and those are written and, with -v, reported.
template <typename Run, typename Make>
bool ConvertFile(const char* program, const char* extension, const std::string& file,
                 Run& run, Make make) {
  const std::string output = OutputOf(file, extension, run.options);
  const std::string shown = ShownName(file, false);
  const std::string shown_output = ShownName(output, true);
  if (!IsStandardStream(file) && !IsStandardStream(output) &&
      mapkit::IsSameFile(file.c_str(), output.c_str())) {
    Complain(program, shown_output, "is the input file itself; name another output with -o");
    return false;
  }
  if (!run.options.force && !IsStandardStream(output) && mapkit::PathExists(output.c_str())) {
    Complain(program, shown_output, DescribeFileError(EEXIST));
    return false;
  }
  if (const int error = ReadWholeFile(file, run.input); error != 0) {
    Complain(program, shown, "cannot read: " + DescribeFileError(error));
    return false;
  }
  std::size_t size = 0;
  if (!make(shown, run, size)) return false;
  if (const int error = WriteWholeFile(output, run.output.data(), size, run.options.force);
      error != 0) {
    Complain(program, shown_output, "cannot write: " + DescribeFileError(error));
    return false;
  }
  if (run.options.verbose) {
    std::fprintf(stderr, "%s -> %s: %u x %u, %zu bytes\n", shown.c_str(), shown_output.c_str(),
                 unsigned{run.picture->width}, unsigned{run.picture->height}, size);
  }
  return true;
}

// Run holds the options and the palette (null without -p); convert(file, run) converts one
// FILE and tells whether it did.
template <typename Run, typename Convert>
int RunConverter(const char* program, const char* usage, unsigned long_options, int argc,
                 char** argv, Run& run, Convert convert) {
  // The same bytes as on every system: PNG data through "-", and "\n" line ends.
  mapkit::UseBinaryStandardStreams();
  mapkit::FailWritesPastTheFileSizeLimit();
  const ParsedCommandLine parsed = ParseToolOptions(argc, argv, long_options, run.options);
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

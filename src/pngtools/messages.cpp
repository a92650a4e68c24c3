/*
 * Formats the messages of the tools and their version line. Callers pass a file name through
 * ShownName first and give the result to Complain as its subject, so "-" reads as a stream.
 */
#include "pngtools/messages.h"

#include <spng.h>

#include <cstdio>

#include "mapkit.h"
#include "pngtools/output_file.h"

namespace pngtools {

void Complain(const char* program, const std::string& subject, const std::string& text) {
  // Names go in as arguments, so a percent sign in one prints unchanged.
  std::fprintf(stderr, "%s: %s: %s\n", program, subject.c_str(), text.c_str());
}

void ComplainAboutCommandLine(const char* program, const std::string& text) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, text.c_str(),
               program);
}

std::string ShownName(const std::string& name, bool is_output) {
  if (!IsStandardStream(name)) return name;
  return is_output ? "standard output" : "standard input";
}

void PrintVersion(const char* program) {
  std::printf("%s, mapkit %s, libspng %s\n", program, mapkit_version_string(),
              spng_version_string());
}

}  // namespace pngtools

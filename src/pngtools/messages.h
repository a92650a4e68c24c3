// What the PNG tools print: everything on standard error, standard output is kept for
// --help, --version and the data of "-o -".
#pragma once

#include <string>

namespace pngtools {

// "program: subject: text" on standard error.
void Complain(const char* program, const std::string& subject, const std::string& text);

// "program: text" and the hint to --help, for a refused command line.
void ComplainAboutCommandLine(const char* program, const std::string& text);

// The name a message shows for a file: "standard input" and "standard output" for "-".
std::string ShownName(const std::string& name, bool is_output);

// "program, mapkit 1.1.0, libspng 0.7.3" on standard output.
void PrintVersion(const char* program);

}  // namespace pngtools

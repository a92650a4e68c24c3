// The program's arguments as the run takes them: UTF-8 bytes, the form in which the program
// holds every name. On Windows they arrive as UTF-16 (wmain); arguments_windows.cpp
// converts them.
#pragma once

#include <string>
#include <vector>

namespace mapdriver {

// Holds the arguments and an argv over them (null-terminated), valid while it lives.
struct Utf8Arguments {
  std::vector<std::string> texts;
  std::vector<char*> argv;
};

void ArgumentsFromWide(int argc, wchar_t** argv, Utf8Arguments& arguments);

}  // namespace mapdriver

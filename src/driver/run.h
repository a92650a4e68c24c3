// The run of one conversion: title, command line, names, tests, conversion, verdict.
#pragma once

namespace mapdriver {

inline constexpr int kStatusConverted = 0;
inline constexpr int kStatusRefused = 1;  // the command line was refused
inline constexpr int kStatusFailed = 2;   // a file, the memory or the user said no

// Runs the program and returns its exit status.
int RunMain(int argc, char** argv);

}  // namespace mapdriver

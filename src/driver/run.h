// The run of one conversion: title, command line, names, tests, conversion, verdict.
#pragma once

namespace mapdriver {

// Runs the program and returns its exit status.
int RunMain(int argc, char** argv);

}  // namespace mapdriver

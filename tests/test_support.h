// Helpers shared by the tests: scratch folders, whole-file reads and writes, hex fixtures
// and runs of the real executable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// "58 30 0B" -> {0x58, 0x30, 0x0B}; blanks and line ends are ignored.
Bytes Hex(const std::string& text);

// A fresh, empty folder under the system's temporary folder, removed at process exit.
std::string MakeScratchDir();

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);

struct RunOutput {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// Runs the map executable in folder cwd with the given arguments; stdin_data is piped to
// its standard input, which then ends.
RunOutput RunMap(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& stdin_data = "");

// Runs it with its standard input, output and error on a pseudo-terminal; keys are typed
// once the question has appeared. out is everything the terminal showed; term_restored
// tells whether the terminal settings after the run equal those before it.
struct PtyOutput {
  std::string out;
  int status = -1;
  bool term_restored = false;
};
PtyOutput RunMapInPty(const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& keys, bool interrupt_instead = false);

// The title box that starts every run's standard output.
std::string TitleBox();
// The usage text.
std::string UsageText();

}  // namespace testsupport

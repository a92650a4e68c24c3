// Helpers shared by the tests: scratch folders, whole-file reads and writes, hex fixtures
// and runs of the real executable. Scratch folders and runs have a POSIX and a Windows
// form (test_support_posix.cpp, test_support_windows.cpp); names are UTF-8 in both.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// "58 30 0B" -> {0x58, 0x30, 0x0B}; blanks and line ends are ignored.
Bytes Hex(const std::string& text);

// Packs LZW codes least significant bit first, each as wide as its place in its block asks
// (9 bits for codes 1..256 of a block, 10 up to 768, 11 up to 1792), blocks ending where
// max_code_width says. The last byte is completed with 0 bits.
Bytes PackCodes(const std::vector<std::uint16_t>& codes, unsigned max_code_width = 11);

// A pixel chunk: tag 'X' and packing ('0' or '1'), length word, width, height,
// max_code_width and the code stream.
Bytes PixelChunk(std::uint16_t width, std::uint16_t height, const Bytes& code_stream,
                 std::uint8_t max_code_width = 11, std::uint8_t packing = '0');

// A chunk with the given two-character tag and content; its length word is length when
// given, else the content's size.
Bytes Chunk(const char* tag, const Bytes& content, int length = -1);

Bytes Concat(std::initializer_list<Bytes> parts);

// count bytes of a seeded generator, each below modulo.
Bytes RandomBytes(std::size_t count, unsigned seed, unsigned modulo = 256);
// count random pixels of which about one in escape_share is 0x90, the run escape.
Bytes RandomPixelsWithEscapes(std::size_t count, unsigned seed, unsigned escape_share = 7);

// A palette file: an E0 chunk and an M0 chunk of the given contents (258 and 770 bytes).
Bytes PaletteFile(const Bytes& e0_content, const Bytes& m0_content);
// An M0 content of first and last index and 768 palette bytes of one value.
Bytes M0Content(std::uint8_t first, std::uint8_t last, std::uint8_t fill);

// Whether two runs of bytes are equal; when not, the failure tells both sizes and the first
// offset where they differ with the byte of each there, instead of printing them whole.
::testing::AssertionResult SameBytes(const std::uint8_t* actual, std::size_t actual_size,
                                     const std::uint8_t* expected, std::size_t expected_size);
template <typename A, typename B>
::testing::AssertionResult SameBytes(const A& actual, const B& expected) {
  return SameBytes(reinterpret_cast<const std::uint8_t*>(std::data(actual)), std::size(actual),
                   reinterpret_cast<const std::uint8_t*>(std::data(expected)), std::size(expected));
}

// A fresh, empty folder under the system's temporary folder, removed at process exit.
std::string MakeScratchDir();

// A UTF-8 name as a path of the platform.
std::filesystem::path PathFromUtf8(const std::string& utf8);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);

// A device that takes no byte, as a full disk: /dev/full. On Windows, the device that
// MAP_TEST_FULL_DEVICE names (under wine \\.\COM1, which the tests' prefix points at
// /dev/full first), or none: a real serial port is never written to.
std::optional<std::string> FullDevice();

struct RunOutput {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// How the child starts besides its arguments: file_size_limit, when not negative, is its
// RLIMIT_FSIZE in bytes, with SIGXFSZ at its default (which would end the program);
// address_space_limit, when not negative, its RLIMIT_AS in bytes (both POSIX only); with
// stdin_closed it has
// no standard input at all. With output_file set, standard output and error both go to
// that file, as "> file 2>&1" sends them (out and err then stay empty). Under
// MAP_TEST_VALGRIND a run goes through valgrind unless checked_by_valgrind is false (a
// tool the tests use, not one they test).
struct RunOptions {
  long long file_size_limit = -1;
  long long address_space_limit = -1;
  bool stdin_closed = false;
  std::string output_file = "";
  bool checked_by_valgrind = true;
  std::vector<std::string> environment = {};  // NAME=value entries added to the child's (POSIX)
};

// Runs the map executable in folder cwd with the given arguments; stdin_data is piped to
// its standard input, which then ends (unless options.stdin_closed).
//
// With MAP_TEST_VALGRIND=1 in the environment every run of the executable (here and in
// RunMapInPty) goes through valgrind's memcheck; an error or a leak makes it exit with
// status 99 and print its report on the standard error stream.
RunOutput RunMap(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& stdin_data = "", const RunOptions& options = {});

// The same for any program (a path).
RunOutput RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::string& stdin_data = "",
                     const RunOptions& options = {});

// Windows only: as RunMap, with standard input read from the file or device input_name
// (NUL, for instance).
RunOutput RunMapWithInputFile(const std::vector<std::string>& args, const std::string& cwd,
                              const std::string& input_name);

// True when runs go through valgrind (MAP_TEST_VALGRIND=1).
bool UnderValgrind();

// Runs it with its standard input, output and error on a pseudo-terminal; keys are typed
// once the question has appeared. out is everything the terminal showed; term_restored
// tells whether the terminal settings after the run equal those it had before the run
// started.
struct PtyOutput {
  std::string out;
  int status = -1;
  bool term_restored = false;
};
PtyOutput RunMapInPty(const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& keys, bool interrupt_instead = false);

// POSIX only: as RunMapInPty, with the program run as a job of a small job-control shell.
// Once the question is shown, Ctrl-Z is typed; while the program is stopped the terminal
// settings are read, then it is continued, and once it asks again the key is typed.
struct StopOutput {
  PtyOutput run;
  bool stopped = false;
  bool restored_while_stopped = false;  // the settings as before the run
  bool single_key_again = false;        // after the continue, before the key
  int questions = 0;                    // how often the question was shown
};
StopOutput RunMapInPtyStopAndContinue(const std::vector<std::string>& args, const std::string& cwd,
                                      const std::string& key);

// One run of the executable in a folder its test has prepared, and all it must leave.
struct ExecutableCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // after the title box
  int status;
  // The files that may change: their contents afterwards, or nullopt for "must not exist".
  // Every other entry of the folder must be as it was.
  std::map<std::string, std::optional<Bytes>> changed = {};
  std::string stdin_data = "";
  std::string err = "";
  long long file_size_limit = -1;  // as RunOptions has it
  std::vector<std::string> environment = {};  // as RunOptions has it
};

// Whatever the folder holds, by name relative to it: regular files by contents, everything
// else by its kind.
std::map<std::string, std::string> Snapshot(const std::string& dir);

// Runs the case in dir (with standard input closed, when stdin_closed) and checks its
// output, exit status and the whole folder afterwards against a snapshot taken before the
// run.
void ExpectRun(const ExecutableCase& c, const std::string& dir, bool stdin_closed = false);

// The title box that starts every run's standard output.
std::string TitleBox();
// The usage text.
std::string UsageText();

}  // namespace testsupport

// Process start on Windows: the command line arrives as UTF-16 (wmain) and is handed to
// the run as UTF-8, the form in which the program holds every name.
#include <windows.h>

#include <string>
#include <vector>

#include "driver/run.h"
#include "platform/terminal.h"

namespace {

std::string Utf8FromWide(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(size - 1));
  return utf8;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(Utf8FromWide(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  mapdriver::ConsoleSession session;
  mapdriver::BeginConsoleSession(session);
  const int status = mapdriver::RunMain(argc, pointers.data());
  mapdriver::EndConsoleSession(session);
  return status;
}

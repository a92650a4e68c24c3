#include "platform/arguments.h"

#include <windows.h>

namespace mapdriver {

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

void ArgumentsFromWide(int argc, wchar_t** argv, Utf8Arguments& arguments) {
  arguments.texts.clear();
  arguments.texts.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.texts.push_back(Utf8FromWide(argv[i]));
  arguments.argv.clear();
  for (std::string& text : arguments.texts) arguments.argv.push_back(text.data());
  arguments.argv.push_back(nullptr);
}

}  // namespace mapdriver

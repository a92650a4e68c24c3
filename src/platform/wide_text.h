// UTF-16 text from Windows as UTF-8, for the programs' process start.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace mapkit {

inline std::string Utf8FromWide(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(size - 1));
  return utf8;
}

// The arguments as UTF-8 strings, and pointers to them as an argv (ending in a null).
struct Utf8Arguments {
  std::vector<std::string> texts;
  std::vector<char*> pointers;

  Utf8Arguments(int argc, wchar_t** argv) {
    texts.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) texts.push_back(Utf8FromWide(argv[i]));
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
};

}  // namespace mapkit

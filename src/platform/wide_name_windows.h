// Names on Windows: UTF-8 as the program holds them, UTF-16 as the system takes them.
#pragma once

#include <windows.h>

namespace mapkit {

// Longer than any name the program takes; a library caller's longer name is refused.
constexpr int kWideNameCapacity = 1024;

struct WideName {
  wchar_t text[kWideNameCapacity];
};

inline bool ToWideName(const char* path, WideName& name) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, name.text,
                             kWideNameCapacity) > 0;
}

}  // namespace mapkit

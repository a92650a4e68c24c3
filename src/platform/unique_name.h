// Temporary names, for both forms of CreateUniqueFile and of the replacement of outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mapkit {

// The six-character suffix of a temporary name: a generator step over seed (which starts
// from the time and the process), then letters and digits from its high bits.
inline void NextUniqueSuffix(std::uint64_t& seed, char* suffix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  seed = seed * 6364136223846793005u + 1442695040888963407u;
  std::uint64_t bits = seed >> 16U;
  for (int i = 0; i < 6; ++i) {
    suffix[i] = kLetters[bits % 36];
    bits /= 36;
  }
}

// ".NAME.part-XXXXXX" beside path, whose folder part is its first folder_length characters;
// a long last name is cut so that the temporary one fits. False when it does not fit in
// capacity.
inline bool MakeTemporaryName(const char* path, std::size_t folder_length, char* temporary,
                              std::size_t capacity) {
  static constexpr char kSuffix[] = ".part-XXXXXX";
  std::size_t base = std::strlen(path + folder_length);
  if (base > 64) base = 64;
  if (folder_length + 1 + base + sizeof kSuffix > capacity) return false;
  char* at = temporary;
  std::memcpy(at, path, folder_length);
  at += folder_length;
  *at++ = '.';
  std::memcpy(at, path + folder_length, base);
  at += base;
  std::memcpy(at, kSuffix, sizeof kSuffix);
  return true;
}

}  // namespace mapkit

// The six-character suffix of a temporary name, for both forms of CreateUniqueFile: a
// generator step over seed (which starts from the time and the process), then letters and
// digits from its high bits.
#pragma once

#include <cstdint>

namespace mapkit {

inline void NextUniqueSuffix(std::uint64_t& seed, char* suffix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  seed = seed * 6364136223846793005u + 1442695040888963407u;
  std::uint64_t bits = seed >> 16U;
  for (int i = 0; i < 6; ++i) {
    suffix[i] = kLetters[bits % 36];
    bits /= 36;
  }
}

}  // namespace mapkit

// Files in and out for the PNG tools: whole inputs read into memory, output names made
// from input names, and outputs that appear only when complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pngtools {

// The name that stands for standard input or output.
inline bool IsStandardStream(const std::string& name) {
  return name == "-";
}

// Inputs larger than this are refused (EFBIG): no picture a MAP file can hold needs more.
constexpr std::size_t kMaxInputSize = std::size_t{64} << 20U;

// Reads an ordinary file, or standard input for "-", whole. Returns 0 or an errno code
// (EINVAL: not an ordinary file).
int ReadWholeFile(const std::string& name, std::vector<std::uint8_t>& bytes);

// The input's name with its extension replaced by extension (without the dot, lower case),
// in upper case when the input's extension has letters and all of them are upper case. A
// name without an extension gets one.
std::string OutputNameFor(const std::string& input, const char* extension);

// Writes data as the file name, or to standard output for "-", as a replacement that
// appears only when complete (platform/replacement.h: permission bits kept, links replaced
// at their target, devices and FIFOs written into); an existing name is replaced only when
// replace_existing says so (else EEXIST). Nothing is left behind on failure. Returns 0 or
// an errno code.
int WriteWholeFile(const std::string& name, const void* data, std::size_t size,
                   bool replace_existing);

// Text for an errno code from the calls above.
std::string DescribeFileError(int error);

}  // namespace pngtools

#include "pngtools/output_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/replacement.h"

namespace pngtools {

namespace {

constexpr std::size_t kReadStep = 64U << 10U;

// Grows the buffer a step at a time and cuts it to what came; a read shorter than the step counts
// as the end. 150,000 bytes arrive as 65,536, 65,536 and 18,928. After an error the contents are
// not usable.
int ReadAll(mapkit::FileHandle handle, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  for (;;) {
    const std::size_t done = bytes.size();
    // Stops an endless input within one step of the limit; an input of exactly kMaxInputSize still
    // passes.
    if (done > kMaxInputSize) return EFBIG;
    bytes.resize(done + kReadStep);
    const long got = mapkit::ReadBytes(handle, bytes.data() + done, kReadStep);
    if (got < 0) return errno != 0 ? errno : EIO;
    bytes.resize(done + static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < kReadStep) return bytes.size() > kMaxInputSize ? EFBIG : 0;
  }
}

int WriteAll(mapkit::FileHandle handle, const void* data, std::size_t size) {
  // Cleared so that a short write without an error code is not reported with an old one; it
  // becomes ENOSPC.
  errno = 0;
  const long put = mapkit::WriteBytes(handle, data, size);
  if (put >= 0 && static_cast<std::size_t>(put) == size) return 0;
  return errno != 0 ? errno : ENOSPC;
}

// Where the last name of a path begins.
std::size_t BaseStart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace

int ReadWholeFile(const std::string& name, std::vector<std::uint8_t>& bytes) {
  if (IsStandardStream(name)) return ReadAll(mapkit::StandardInput(), bytes);
  mapkit::FileHandle handle;
  if (const int error = mapkit::OpenOrdinaryFileForReading(name.c_str(), handle); error != 0) {
    return error;
  }
  const int error = ReadAll(handle, bytes);
  const int close_error = mapkit::CloseFile(handle);
  return error != 0 ? error : close_error;
}

std::string OutputNameFor(const std::string& input, const char* extension) {
  const std::size_t base = BaseStart(input);
  const std::size_t dot = input.rfind('.');
  // A dot that starts the last name (".hidden") does not begin an extension.
  const bool has_extension = dot != std::string::npos && dot > base;
  // Digits do not count: "a.P2G" gives "a.MAP", but "a.123" and a name without extension have no
  // letters and get "map".
  bool letters = false;
  bool all_upper = true;
  if (has_extension) {
    for (std::size_t i = dot + 1; i < input.size(); ++i) {
      const auto c = static_cast<unsigned char>(input[i]);
      if (std::isalpha(c) == 0) continue;
      letters = true;
      if (std::isupper(c) == 0) all_upper = false;
    }
  }
  std::string name = has_extension ? input.substr(0, dot + 1) : input + ".";
  for (const char* c = extension; *c != '\0'; ++c) {
    const auto letter = static_cast<unsigned char>(*c);
    name += static_cast<char>(letters && all_upper ? std::toupper(letter) : letter);
  }
  return name;
}

int WriteWholeFile(const std::string& name, const void* data, std::size_t size,
                   bool replace_existing) {
  if (IsStandardStream(name)) return WriteAll(mapkit::StandardOutput(), data, size);
  mapkit::Replacement output;
  if (const int error = mapkit::BeginReplacement(name.c_str(), replace_existing, output);
      error != 0) {
    return error;
  }
  if (const int error = WriteAll(output.handle, data, size); error != 0) {
    mapkit::AbandonReplacement(output);
    return error;
  }
  return mapkit::FinishReplacement(output);
}

std::string DescribeFileError(int error) {
  if (error == EINVAL) return "not an ordinary file";
  if (error == EEXIST) return "exists; give -f to replace it";
  return std::strerror(error);
}

}  // namespace pngtools

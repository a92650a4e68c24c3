#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace testsupport {

std::filesystem::path PathFromUtf8(const std::string& utf8) {
  // The u8string makes the path read the bytes as UTF-8; a plain string would be taken in the
  // platform's own narrow encoding.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool UnderValgrind() {
  const char* value = std::getenv("MAP_TEST_VALGRIND");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

Bytes Hex(const std::string& text) {
  Bytes bytes;
  int high = -1;
  for (char c : text) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      // Skipped characters leave a waiting digit in place, so "5 8" gives 0x58 just as "58" does.
      continue;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return bytes;
}

Bytes PackCodes(const std::vector<std::uint16_t>& codes, unsigned max_code_width) {
  // A block has 256 codes of 9 bits, then 512 of 10, then 1,024 of 11, and ends after the widest
  // allowed. Below 9 each code is a block of its own, so all are 9 bits wide.
  const unsigned block_length = max_code_width >= 11   ? 1792
                                : max_code_width == 10 ? 768
                                : max_code_width == 9  ? 256
                                                       : 1;
  Bytes out;
  std::uint32_t pending = 0;
  unsigned pending_bits = 0;
  unsigned k = 0;
  for (std::uint16_t code : codes) {
    k = k % block_length + 1;
    const unsigned width = k <= 256 ? 9 : k <= 768 ? 10 : 11;
    // A code must fit its width, as higher bits would mix with the next code. 0x041 and 0x100,
    // both 9 bits wide, come out as 41 00 02.
    pending |= std::uint32_t{code} << pending_bits;
    pending_bits += width;
    while (pending_bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(pending));
      pending >>= 8;
      pending_bits -= 8;
    }
  }
  if (pending_bits > 0) out.push_back(static_cast<std::uint8_t>(pending));
  return out;
}

namespace {

void PutWord(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

}  // namespace

Bytes PixelChunk(std::uint16_t width, std::uint16_t height, const Bytes& code_stream,
                 std::uint8_t max_code_width, std::uint8_t packing) {
  Bytes out = {0x58, packing};
  // The 5 bytes are width, height and max_code_width: a stream of 3 bytes gives 8.
  PutWord(out, 5 + code_stream.size());
  PutWord(out, width);
  PutWord(out, height);
  out.push_back(max_code_width);
  out.insert(out.end(), code_stream.begin(), code_stream.end());
  return out;
}

Bytes Chunk(const char* tag, const Bytes& content, int length) {
  Bytes out = {static_cast<std::uint8_t>(tag[0]), static_cast<std::uint8_t>(tag[1])};
  // A length from 0 up is stored as given, even when it contradicts the content.
  PutWord(out, length >= 0 ? static_cast<unsigned>(length) : content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes RandomBytes(std::size_t count, unsigned seed, unsigned modulo) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % modulo);
  return bytes;
}

Bytes RandomPixelsWithEscapes(std::size_t count, unsigned seed, unsigned escape_share) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(random() % escape_share == 0 ? 0x90 : random() % 256);
  }
  return bytes;
}

Bytes PaletteFile(const Bytes& e0_content, const Bytes& m0_content) {
  return Concat({Chunk("E0", e0_content), Chunk("M0", m0_content)});
}

Bytes M0Content(std::uint8_t first, std::uint8_t last, std::uint8_t fill) {
  Bytes m0(770, fill);
  m0[0] = first;
  m0[1] = last;
  return m0;
}

::testing::AssertionResult SameBytes(const std::uint8_t* actual, std::size_t actual_size,
                                     const std::uint8_t* expected, std::size_t expected_size) {
  const std::size_t common = std::min(actual_size, expected_size);
  std::size_t at = 0;
  while (at < common && actual[at] == expected[at]) ++at;
  if (at == common && actual_size == expected_size) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << actual_size << " bytes against " << expected_size << " expected; ";
  if (at == common) return failure << "equal up to the end of the shorter, offset " << at;
  return failure << "first difference at offset " << at << ": 0x" << std::hex
                 << unsigned{actual[at]} << " against 0x" << unsigned{expected[at]};
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& text) {
  WriteFile(path, Bytes(text.begin(), text.end()));
}

bool Exists(const std::string& path) {
  // The link itself is looked at, so a dangling one exists; so does an entry whose state cannot be
  // read, since only not_found counts as absent.
  std::error_code ignored;
  return std::filesystem::symlink_status(PathFromUtf8(path), ignored).type() !=
         std::filesystem::file_type::not_found;
}

namespace {

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

}  // namespace

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  const std::filesystem::path root = PathFromUtf8(dir);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = Utf8FromPath(entry.path().lexically_relative(root));
    const auto status = entry.symlink_status();
    if (std::filesystem::is_symlink(status)) {
      entries[name] = "link to " + Utf8FromPath(std::filesystem::read_symlink(entry.path()));
    } else if (std::filesystem::is_regular_file(status)) {
      std::ifstream in(entry.path(), std::ios::binary);
      if (!in) {
        entries[name] = "unreadable file";
        continue;
      }
      entries[name] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      entries[name] = std::filesystem::is_directory(status) ? "folder" : "special file";
    }
  }
  return entries;
}

void ExpectRun(const ExecutableCase& c, const std::string& dir, bool stdin_closed) {
  SCOPED_TRACE(c.name);
  std::map<std::string, std::string> expected = Snapshot(dir);
  const RunOutput run = RunMap(c.args, dir, c.stdin_data,
                               {.file_size_limit = c.file_size_limit,
                                .stdin_closed = stdin_closed,
                                .environment = c.environment});
  EXPECT_EQ(run.out, TitleBox() + c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
  for (const auto& [name, contents] : c.changed) {
    if (contents) {
      expected[name] = std::string(contents->begin(), contents->end());
    } else {
      expected.erase(name);
    }
  }
  const std::map<std::string, std::string> after = Snapshot(dir);
  for (const auto& [name, contents] : expected) {
    const auto found = after.find(name);
    if (found == after.end()) {
      ADD_FAILURE() << name << " should exist";
    } else {
      EXPECT_TRUE(SameBytes(found->second, contents)) << name << " is not as it should be";
    }
  }
  for (const auto& [name, contents] : after) {
    EXPECT_TRUE(expected.contains(name)) << name << " should not exist";
  }
}

std::string TitleBox() {
  std::string edge;
  // As many bars as each text line has characters between its side bars.
  for (int i = 0; i < 38; ++i) edge += "\u2550";
  return "\n\t\t\u2554" + edge + "\u2557\n" +
         "\t\t\u2551 VORLANTHESIA DECODER/ENCODER  Beta 1 \u2551\n" +
         "\t\t\u2551     MAP pictures in, and back again  \u2551\n" + "\t\t\u255A" + edge +
         "\u255D\n";
}

std::string UsageText() {
  return "Syntax: MAP fromFile toFile [/D|/E] [/T|/B|/I] [/Ppalettefile] [/Wnn]\n"
         " where  fromFile:  input file\n"
         "          toFile:  output file\n"
         "              /D:  Decode from .MAP  [optional: it is the default]\n"
         "              /E:  Encode to .MAP    [optional; default: decode from .MAP]\n"
         "   /Ppalettefile:  palette file name [optional]\n"
         "            /Wnn:  Grid width        [optional; no default]\n"
         " only for DECODING: decode to\n"
         "              /T:  Text file         [optional; default: binary image]\n"
         "              /B:  Windows .BMP file [optional; default: binary image]\n"
         "              /I:  Binary image      [optional; it is the default]\n"
         "\n";
}

}  // namespace testsupport

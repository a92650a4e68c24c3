#include "mappal/palette_formats.h"

#include <spng.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "pngtools/png_conversion.h"

namespace mappal {

namespace {

using pngtools::Rgb;

constexpr std::string_view kGimpHeader = "GIMP Palette";
constexpr std::string_view kJascHeader = "JASC-PAL";
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kTableSize = 768;
constexpr std::size_t kActSize = 772;

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool StartsWith(const std::vector<std::uint8_t>& bytes, std::string_view text) {
  return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

void Append(std::vector<std::uint8_t>& bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
}

std::string ColourLine(Rgb colour) {
  char line[16];
  std::snprintf(line, sizeof line, "%3u %3u %3u", unsigned{colour.red}, unsigned{colour.green},
                unsigned{colour.blue});
  return line;
}

std::vector<std::uint8_t> GimpPalette(const std::array<Rgb, 256>& colours,
                                      const std::string& name) {
  std::vector<std::uint8_t> bytes;
  Append(bytes, std::string(kGimpHeader) + "\nName: " + name + "\nColumns: 16\n#\n");
  for (unsigned i = 0; i < 256; ++i) {
    Append(bytes, ColourLine(colours[i]) + "\tIndex " + std::to_string(i) + "\n");
  }
  return bytes;
}

// As Paint Shop Pro writes it, with DOS line ends and values apart by one space.
std::vector<std::uint8_t> JascPalette(const std::array<Rgb, 256>& colours) {
  std::vector<std::uint8_t> bytes;
  Append(bytes, std::string(kJascHeader) + "\r\n0100\r\n256\r\n");
  for (const Rgb colour : colours) {
    Append(bytes, std::to_string(colour.red) + " " + std::to_string(colour.green) + " " +
                      std::to_string(colour.blue) + "\r\n");
  }
  return bytes;
}

// 256 triples, then the number of colours and the transparent index (0xFFFF: none) as
// big-endian words.
std::vector<std::uint8_t> ColourTableFile(const std::array<Rgb, 256>& colours) {
  std::vector<std::uint8_t> bytes;
  for (const Rgb colour : colours)
    bytes.insert(bytes.end(), {colour.red, colour.green, colour.blue});
  bytes.insert(bytes.end(), {0x01, 0x00, 0xFF, 0xFF});
  return bytes;
}

std::vector<std::uint8_t> VgaPalette(const std::uint8_t* m0_content) {
  std::vector<std::uint8_t> bytes(kTableSize, 0);
  for (unsigned i = m0_content[0]; i <= m0_content[1]; ++i) {
    for (unsigned c = 0; c < 3; ++c) bytes[3 * i + c] = m0_content[2 + 3 * i + c] & 0x3FU;
  }
  return bytes;
}

std::vector<std::uint8_t> Swatch(const mapkit_picture& records, const std::uint8_t* colour_m0,
                                 pngtools::Scaling scaling) {
  auto picture = std::make_unique<mapkit_picture>(records);
  const unsigned side = 16 * kSwatchCell;
  picture->width = static_cast<std::uint16_t>(side);
  picture->height = static_cast<std::uint16_t>(side);
  for (unsigned y = 0; y < side; ++y) {
    for (unsigned x = 0; x < side; ++x) {
      picture->pixels[y * side + x] =
          static_cast<std::uint8_t>(y / kSwatchCell * 16 + x / kSwatchCell);
    }
  }
  pngtools::PngFile png;
  if (pngtools::PictureToPng(*picture, colour_m0, png, scaling) != 0) return {};
  const auto* data = static_cast<const std::uint8_t*>(png.data);
  std::vector<std::uint8_t> bytes(data, data + png.size);
  pngtools::FreePng(png);
  return bytes;
}

// The lines of a text file, without their line ends ("\n" or "\r\n").
std::vector<std::string> Lines(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (const std::uint8_t byte : bytes) {
    if (byte == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(byte));
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool IsBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string::npos;
}

// Reads a decimal value at pos (after blanks); false when there is none or it is above 255.
bool TakeValue(const std::string& line, std::size_t& pos, std::uint8_t& value, bool& too_large) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  const std::size_t start = pos;
  unsigned number = 0;
  while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])) != 0) {
    number = number * 10 + static_cast<unsigned>(line[pos] - '0');
    if (number > 255) too_large = true;
    if (number > 9999) number = 9999;
    ++pos;
  }
  value = static_cast<std::uint8_t>(number);
  return pos > start && !too_large;
}

// "R G B" and, with names_allowed, a name after a blank. Returns "" or what is wrong.
std::string ParseColour(const std::string& line, bool names_allowed, Rgb& colour) {
  std::size_t pos = 0;
  bool too_large = false;
  const bool read = TakeValue(line, pos, colour.red, too_large) &&
                    TakeValue(line, pos, colour.green, too_large) &&
                    TakeValue(line, pos, colour.blue, too_large);
  if (too_large) return "a value above 255";
  const bool ends = pos == line.size() || line[pos] == ' ' || line[pos] == '\t';
  if (!read || !ends || (!names_allowed && !IsBlank(line.substr(pos)))) {
    return "not a colour (red green blue, 0 to 255): \"" + line + "\"";
  }
  return "";
}

std::string AddColour(Colours& colours, Rgb colour) {
  if (colours.count == 256) return "more than 256 colours; a MAP palette holds 256";
  colours.colour[colours.count++] = colour;
  return "";
}

std::string LineError(std::size_t index, const std::string& error) {
  return "line " + std::to_string(index + 1) + ": " + error;
}

bool IsGimpHeaderLine(const std::string& line) {
  return line.empty() || line[0] == '#' || line.rfind("Name:", 0) == 0 ||
         line.rfind("Columns:", 0) == 0 || IsBlank(line);
}

std::string ReadGimp(const std::vector<std::uint8_t>& bytes, Colours& colours) {
  const std::vector<std::string> lines = Lines(bytes);
  if (lines.empty() || lines[0] != kGimpHeader)
    return "not a GIMP palette (no \"GIMP Palette\" line)";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (IsGimpHeaderLine(lines[i])) continue;
    Rgb colour;
    std::string error = ParseColour(lines[i], true, colour);
    if (error.empty()) error = AddColour(colours, colour);
    if (!error.empty()) return LineError(i, error);
  }
  return "";
}

std::string ReadJasc(const std::vector<std::uint8_t>& bytes, Colours& colours) {
  const std::vector<std::string> lines = Lines(bytes);
  if (lines.size() < 3 || lines[0] != kJascHeader || lines[1] != "0100") {
    return "not a JASC-PAL palette (no \"JASC-PAL\" and \"0100\" lines)";
  }
  const unsigned long count = std::strtoul(lines[2].c_str(), nullptr, 10);
  if (count == 0 || count > 256 || lines[2].find_first_not_of("0123456789 ") != std::string::npos) {
    return LineError(2, "a count of 1 to 256 colours, not \"" + lines[2] + "\"");
  }
  std::size_t i = 3;
  for (; i < lines.size() && !IsBlank(lines[i]); ++i) {
    Rgb colour;
    std::string error = ParseColour(lines[i], false, colour);
    if (error.empty()) error = AddColour(colours, colour);
    if (!error.empty()) return LineError(i, error);
  }
  for (; i < lines.size(); ++i) {
    if (!IsBlank(lines[i])) return LineError(i, "text after the colours");
  }
  if (colours.count != count) {
    return "the count says " + std::to_string(count) + " colours, the file holds " +
           std::to_string(colours.count);
  }
  return "";
}

std::uint32_t LittleEndian32(const std::uint8_t* at) {
  return at[0] | at[1] << 8U | at[2] << 16U | static_cast<std::uint32_t>(at[3]) << 24U;
}

// A RIFF palette, the other kind of .pal file: "RIFF", size, "PAL ", then a "data" chunk of
// a version word, a count word and count entries of red, green, blue and flags.
std::string ReadRiff(const std::vector<std::uint8_t>& bytes, Colours& colours) {
  if (bytes.size() < 24 || std::memcmp(bytes.data() + 12, "data", 4) != 0) {
    return "a RIFF palette without its data chunk first";
  }
  const std::uint32_t size = LittleEndian32(bytes.data() + 16);
  const unsigned count = bytes[22] | bytes[23] << 8U;
  if (count == 0 || count > 256) {
    return "the RIFF palette's count of " + std::to_string(count) + " colours is not 1 to 256";
  }
  if (size < 4 + 4 * std::size_t{count} || bytes.size() < 24 + 4 * std::size_t{count}) {
    return "the RIFF palette ends before its " + std::to_string(count) + " colours do";
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = bytes.data() + 24 + 4 * i;
    colours.colour[i] = Rgb{entry[0], entry[1], entry[2]};
  }
  colours.count = count;
  return "";
}

std::string ReadColourTable(const std::vector<std::uint8_t>& bytes, Colours& colours) {
  if (bytes.size() != kTableSize && bytes.size() != kActSize) {
    return "a colour table is 768 or 772 bytes, not " + std::to_string(bytes.size());
  }
  unsigned count = 256;
  if (bytes.size() == kActSize) count = static_cast<unsigned>(bytes[768] << 8U | bytes[769]);
  if (count == 0 || count > 256) {
    return "the colour table's count of " + std::to_string(count) + " colours is not 1 to 256";
  }
  for (std::size_t i = 0; i < count; ++i) {
    colours.colour[i] = Rgb{bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
  }
  colours.count = count;
  return "";
}

std::string ReadVga(const std::vector<std::uint8_t>& bytes, Colours& colours) {
  if (bytes.size() != kTableSize) {
    return "a VGA palette is 768 bytes, not " + std::to_string(bytes.size());
  }
  for (std::size_t i = 0; i < kTableSize; ++i) {
    if (bytes[i] > 63) {
      return "byte " + std::to_string(i) + " is " + std::to_string(bytes[i]) +
             ": a VGA palette holds 6-bit values, 0 to 63";
    }
  }
  for (std::size_t i = 0; i < 256; ++i) {
    colours.colour[i] =
        Rgb{pngtools::EightBitValue(bytes[3 * i]), pngtools::EightBitValue(bytes[3 * i + 1]),
            pngtools::EightBitValue(bytes[3 * i + 2])};
  }
  colours.count = 256;
  return "";
}

struct ContextDeleter {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

std::string ReadPng(const std::vector<std::uint8_t>& bytes, Colours& colours) {
  if (!StartsWith(bytes, std::string_view(reinterpret_cast<const char*>(kPngSignature), 8))) {
    return "not a PNG file";
  }
  const std::unique_ptr<spng_ctx, ContextDeleter> context(spng_ctx_new(0));
  if (context == nullptr) return "out of memory";
  spng_ihdr ihdr{};
  spng_plte plte{};
  int error = spng_set_png_buffer(context.get(), bytes.data(), bytes.size());
  if (error == 0) error = spng_get_ihdr(context.get(), &ihdr);
  if (error == 0 && ihdr.color_type != SPNG_COLOR_TYPE_INDEXED) {
    return "not an indexed PNG file: it has no palette to take";
  }
  if (error == 0) error = spng_get_plte(context.get(), &plte);
  if (error != 0) return std::string("damaged PNG file: ") + spng_strerror(error);
  for (std::uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
    colours.colour[i] = Rgb{plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue};
  }
  colours.count = plte.n_entries;
  return "";
}

}  // namespace

Format FormatOfName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t slash = name.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Format::kMap;
  const std::string extension = LowerCase(name.substr(dot + 1));
  for (const Format format :
       {Format::kGimp, Format::kJasc, Format::kAct, Format::kVga, Format::kPng}) {
    if (extension == ExtensionOf(format)) return format;
  }
  return Format::kMap;
}

const char* ExtensionOf(Format format) {
  switch (format) {
    case Format::kGimp:
      return "gpl";
    case Format::kJasc:
      return "pal";
    case Format::kAct:
      return "act";
    case Format::kVga:
      return "vga";
    case Format::kPng:
      return "png";
    case Format::kMap:
      break;
  }
  return "map";
}

std::vector<std::uint8_t> WritePalette(Format format, const mapkit_picture& picture,
                                       const std::uint8_t* colour_m0, pngtools::Scaling scaling,
                                       const std::string& name) {
  const std::array<Rgb, 256> colours = pngtools::ColourTable(colour_m0, scaling);
  switch (format) {
    case Format::kGimp:
      return GimpPalette(colours, name);
    case Format::kJasc:
      return JascPalette(colours);
    case Format::kAct:
      return ColourTableFile(colours);
    case Format::kVga:
      return VgaPalette(colour_m0);
    case Format::kPng:
      return Swatch(picture, colour_m0, scaling);
    case Format::kMap:
      break;
  }
  return {};
}

std::string ReadPalette(Format format, const std::vector<std::uint8_t>& bytes, Colours& colours) {
  colours = Colours{};
  if (format == Format::kMap) {
    if (StartsWith(bytes, kGimpHeader)) format = Format::kGimp;
    if (StartsWith(bytes, kJascHeader)) format = Format::kJasc;
    if (StartsWith(bytes, std::string_view(reinterpret_cast<const char*>(kPngSignature), 8))) {
      format = Format::kPng;
    }
  }
  std::string error = "not a palette file";
  switch (format) {
    case Format::kGimp:
      error = ReadGimp(bytes, colours);
      break;
    case Format::kJasc:
      error = StartsWith(bytes, "RIFF") && bytes.size() >= 12 &&
                      std::memcmp(bytes.data() + 8, "PAL ", 4) == 0
                  ? ReadRiff(bytes, colours)
                  : ReadJasc(bytes, colours);
      break;
    case Format::kAct:
      error = ReadColourTable(bytes, colours);
      break;
    case Format::kVga:
      error = ReadVga(bytes, colours);
      break;
    case Format::kPng:
      error = ReadPng(bytes, colours);
      break;
    case Format::kMap:
      break;
  }
  if (error.empty() && colours.count == 0) error = "no colours";
  return error;
}

bool LooksLikePaletteFile(const std::vector<std::uint8_t>& bytes) {
  return StartsWith(bytes, kGimpHeader) || StartsWith(bytes, kJascHeader) ||
         StartsWith(bytes, std::string_view(reinterpret_cast<const char*>(kPngSignature), 8));
}

}  // namespace mappal

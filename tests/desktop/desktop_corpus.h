// MAP files of every kind the desktop pieces meet, and what the map executable makes of
// each: the indexes of `map FILE` and the colours of `map FILE /B`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace desktoptest {

using testsupport::Bytes;

struct CorpusFile {
  std::string name;  // what the file is, for failure messages and file names
  Bytes bytes;
};

// The sample, and pictures without records, with E0 and M0, X1, widths 1 and 320, a file
// cut short.
std::vector<CorpusFile> PictureCorpus();

// Files that hold no picture a viewer can show, each with the words its refusal gives.
struct RefusedFile {
  std::string name;
  Bytes bytes;
  std::string reason;
};
std::vector<RefusedFile> RefusedCorpus();

// A picture as the map executable decodes it.
struct Decoded {
  unsigned width = 0;
  unsigned height = 0;
  Bytes indexes;               // `map FILE OUT.BIN`: row after row
  std::vector<std::uint32_t> colours;  // `map FILE OUT.BMP /B`: 256 colours as 0xRRGGBB
  // The colour of each pixel, as an RGB image (three bytes a pixel, no padding).
  Bytes Rgb() const;
};
Decoded DecodeWithMap(const Bytes& file);

// A source map and a text file that are named "*.map".
Bytes SourceMapFile();
Bytes NotesFile();

}  // namespace desktoptest

namespace desktoptest {

// Regular files of the system under /usr/share and /usr/lib, none of them a MAP file:
// count of them, spread evenly over all there are.
std::vector<std::string> SystemFileSample(std::size_t count);

}  // namespace desktoptest

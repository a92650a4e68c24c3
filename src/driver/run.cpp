/*
 * Carries one conversion from the command line to the exit status. RunMain settles the names and
 * the overwrite question first, then obtains a RunState that the later steps share.
 * ReadPaletteFile must come before Decode or Encode, because it uses the same image buffer and
 * picture and leaves its chunks in saved_e0 and saved_m0. The steps record failure in status, and
 * CleanUpAndGiveVerdict closes the files, prints the verdict and returns that status.
 */
#include "driver/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "platform/file.h"
#include "driver/command_line.h"
#include "driver/console.h"
#include "exchange/bitmap.h"
#include "exchange/image_output.h"

namespace mapdriver {

namespace {

using mapkit::BitmapStatus;
using mapkit::Direction;
using mapkit::FileHandle;
using mapkit::ImageBuffer;
using mapkit::OutputKind;
using mapkit::ReadResult;

// The run's memory comes from malloc. A nothrow new is no help when memory is short: the
// library's version throws inside, and with no room left for the exception the process ends.
template <typename T>
struct DestroyAndFree {
  // Objects from Obtain are built by placement new in malloc memory, so the destructor is called
  // by hand and the block goes back through free; delete would not match. The unique_ptr does not
  // call this for null.
  void operator()(T* object) const {
    object->~T();
    std::free(object);
  }
};

template <typename T>
using Obtained = std::unique_ptr<T, DestroyAndFree<T>>;

// Null when the memory cannot be had.
template <typename T>
Obtained<T> Obtain() {
  void* memory = std::malloc(sizeof(T));
  // malloc aligns for the ordinary types only, so a T that asks for stricter alignment must not be
  // obtained this way.
  return Obtained<T>(memory != nullptr ? new (memory) T : nullptr);
}

// Everything a run owns once the image buffer exists.
struct RunState {
  // Allocated on its own after the RunState, so it is null until RunMain fills it. The conversion
  // steps dereference it without a test.
  Obtained<ImageBuffer> image;
  mapkit::PictureState picture;
  mapkit::PictureReader reader;
  mapkit::E0Record saved_e0;
  mapkit::M0Record saved_m0;
  FileHandle input;
  FileHandle output;
  int status = kStatusConverted;
};

// Prints the message for a refusal and returns kStatusRefused whatever the reason. The usage text
// follows an illegal argument or stands alone for kUsage; the other refusals print one message.
// RunMain does not call this with kAccepted, which is listed so that the switch covers each
// status.
int RefuseCommandLine(const ParseResult& result) {
  switch (result.status) {
    case ParseStatus::kIllegalArgument:
      std::printf("Illegal argument %s\n", result.argument.c_str());
      PrintUsage();
      break;
    case ParseStatus::kIllegalWidth:
      std::printf("Illegal width %d\n", result.width_value);
      break;
    case ParseStatus::kCantEncodeText:
      std::fputs("Can't encode text files\n;", stdout);
      break;
    case ParseStatus::kNameTooLong:
      std::printf("File name too long: %s\n", result.argument.c_str());
      break;
    case ParseStatus::kUsage:
    case ParseStatus::kAccepted:
      PrintUsage();
      break;
  }
  return kStatusRefused;
}

bool ReadPaletteFile(const Settings& settings, RunState& run) {
  // Length 0 stands for a chunk that was not supplied; Decode and Encode test for that later.
  if (settings.palette_file.empty()) {
    run.saved_e0.length = 0;
    run.saved_m0.length = 0;
    return true;
  }
  // The pixel argument is 0 here, where Decode passes kDecodePixels: this step keeps nothing but
  // the two chunks.
  const ReadResult result = mapkit::ReadPictureFile(settings.palette_file.c_str(), *run.image, 0,
                                                    run.reader, run.picture);
  if (result == ReadResult::kCannotOpen) {
    std::printf("File %s not found\n", settings.palette_file.c_str());
    return false;
  }
  if (result == ReadResult::kReadError) {
    std::printf("Error reading %s\n", settings.palette_file.c_str());
    return false;
  }
  // Copies are needed because Decode reads its own file into run.picture and would replace these
  // chunks.
  run.saved_e0 = run.picture.e0;
  run.saved_m0 = run.picture.m0;
  return true;
}

void PrintGridSize(const mapkit::PictureState& picture) {
  std::printf("Grid width: %d, heigth: %d\n", picture.width, picture.height);
}

// Reads the whole MAP picture before it creates the output, so a missing, unreadable or
// unsupported input leaves an existing output file as it was. Each failure prints its message,
// sets status and returns; closing is left to CleanUpAndGiveVerdict.
void Decode(const Settings& settings, RunState& run) {
  std::printf("Decoding %s into %s\n", settings.from_file.c_str(), settings.to_file.c_str());
  const ReadResult result = mapkit::ReadPictureFile(settings.from_file.c_str(), *run.image,
                                                    mapkit::kDecodePixels, run.reader, run.picture);
  if (result == ReadResult::kCannotOpen) {
    std::printf("File %s not found\n", settings.from_file.c_str());
    run.status = kStatusFailed;
    return;
  }
  if (result == ReadResult::kReadError) {
    std::printf("Error reading %s\n", settings.from_file.c_str());
    run.status = kStatusFailed;
    return;
  }
  if (result == ReadResult::kUnsupportedSize) {
    std::printf("Unsupported picture size %u x %u in %s\n", unsigned{run.reader.header_width},
                unsigned{run.reader.header_height}, settings.from_file.c_str());
    run.status = kStatusFailed;
    return;
  }
  PrintGridSize(run.picture);
  // An M0 chunk from the palette file replaces the picture's own; without one the picture keeps
  // what it has. saved_e0 plays no part in decoding.
  if (mapkit::IsPresent(run.saved_m0)) run.picture.m0 = run.saved_m0;
  if (mapkit::CreateFileForWriting(settings.to_file.c_str(), run.output) != 0) {
    std::printf("Can't create %s\n", settings.to_file.c_str());
    run.status = kStatusFailed;
    return;
  }
  if (mapkit::ImageOutput(run.output, *run.image, settings.kind, run.picture,
                          settings.grid_width) != mapkit::OutputResult::kWritten) {
    std::fputs("Error writing to output file\n", stdout);
    run.status = kStatusFailed;
  }
}

// Loads the bitmap into the image buffer, then applies /W if given. The size message uses the
// header values in result, because BitmapReader sets the picture's size only after accepting it.
bool ReadBitmapInput(const Settings& settings, RunState& run) {
  const mapkit::BitmapReadResult result = mapkit::BitmapReader(run.input, *run.image, run.picture);
  switch (result.status) {
    case BitmapStatus::kRead:
      break;
    case BitmapStatus::kUnsupportedFormat:
      std::fputs("Unsupported bitmap format\n", stdout);
      return false;
    case BitmapStatus::kUnsupportedSize:
      std::printf("Unsupported bitmap size %d x %d\n", static_cast<int>(result.header_width),
                  static_cast<int>(result.header_height));
      return false;
    case BitmapStatus::kReadError:
      std::fputs("Error reading from input file\n", stdout);
      return false;
  }
  if (settings.grid_width != 0) {
    // The same pixels are regrouped into rows of the new width and a remainder is dropped: 10 x 10
    // with /W30 gives 100 / 30 = 3 rows and leaves out 10 pixels. The 32-bit operand matters,
    // since the product of two 16-bit values can pass the range of int.
    const std::uint32_t pixels = std::uint32_t{run.picture.width} * run.picture.height;
    run.picture.height = static_cast<std::uint16_t>(pixels / settings.grid_width);
    run.picture.width = settings.grid_width;
  }
  return true;
}

// Takes the file as bare pixels without a header, up to kImageBufferSize bytes; anything beyond
// that is not read. The width comes from /W or else is kMaxPictureWidth, and the height follows
// from the byte count.
bool ReadBinaryInput(const Settings& settings, RunState& run) {
  const long count =
      mapkit::ReadBytes(run.input, run.image->bytes.data(), mapkit::kImageBufferSize);
  if (count < 0) {
    std::fputs("Error reading from input file\n", stdout);
    return false;
  }
  const std::uint16_t width =
      settings.grid_width != 0 ? settings.grid_width : mapkit::kMaxPictureWidth;
  run.picture.width = width;
  // An incomplete last row is dropped: 1000 bytes at width 300 give height 3 and leave out 100
  // bytes. An empty file gives height 0. The cast to unsigned relies on the test for a negative
  // count above.
  run.picture.height = static_cast<std::uint16_t>(static_cast<unsigned long>(count) / width);
  return true;
}

void Encode(const Settings& settings, RunState& run) {
  std::printf("Encoding %s into %s\n", settings.from_file.c_str(), settings.to_file.c_str());
  if (mapkit::OpenOrdinaryFileForReading(settings.from_file.c_str(), run.input) != 0) {
    std::printf("File %s not found\n", settings.from_file.c_str());
    run.status = kStatusFailed;
    return;
  }
  // Any kind but kWindowsBmp is read as a binary image; kTextFile does not get this far, since
  // ParseCommandLine refuses it with /E.
  const bool read = settings.kind == OutputKind::kWindowsBmp ? ReadBitmapInput(settings, run)
                                                             : ReadBinaryInput(settings, run);
  if (!read) {
    run.status = kStatusFailed;
    return;
  }
  PrintGridSize(run.picture);
  // The MAP file carries exactly the chunks that the palette file supplied.
  if (mapkit::IsPresent(run.saved_e0)) {
    run.picture.e0 = run.saved_e0;
  } else {
    run.picture.e0.length = 0;
  }
  if (mapkit::IsPresent(run.saved_m0)) {
    run.picture.m0 = run.saved_m0;
  } else {
    run.picture.m0.length = 0;
  }
  // A return of 0 counts as failure. This call takes a name, so run.output stays unopened during
  // encoding.
  if (mapkit::WritePictureFile(settings.to_file.c_str(), *run.image, run.picture) == 0) {
    run.status = kStatusFailed;
  }
}

// Runs after success and failure alike, so both files are closed and a verdict is printed. Decode
// does not open run.input and Encode does not open run.output, so CloseFile must return 0 for an
// unopened handle, or good runs would end as failed.
int CleanUpAndGiveVerdict(RunState& run) {
  run.image.reset();
  if (mapkit::CloseFile(run.input) != 0) run.status = kStatusFailed;
  // CloseFile stands first in the condition so that the output is closed even when status already
  // shows a failure. The status test then keeps a second error message from following the first.
  if (mapkit::CloseFile(run.output) != 0 && run.status == kStatusConverted) {
    // A close can be the first to report a failed write.
    std::fputs("Error writing to output file\n", stdout);
    run.status = kStatusFailed;
  }
  std::fputs(run.status == kStatusConverted ? "\nDone\n" : "\nNot sucessful\n", stdout);
  std::fflush(stdout);
  return run.status;
}

}  // namespace

int RunMain(int argc, char** argv) {
  PrintTitleBox();
  Settings settings;
  // The program name is skipped. With argc 0 the count is -1, which ParseCommandLine refuses
  // before it reads an argument.
  const ParseResult parsed = ParseCommandLine(argc - 1, argv + 1, settings);
  if (parsed.status != ParseStatus::kAccepted) return RefuseCommandLine(parsed);
  const ParseResult completed = CompleteFileNames(settings);
  if (completed.status != ParseStatus::kAccepted) return RefuseCommandLine(completed);

  if (!mapkit::IsOrdinaryFile(settings.from_file.c_str())) {
    std::printf("File %s not found\n", settings.from_file.c_str());
    return kStatusFailed;
  }
  // The question comes up only when the output exists as an ordinary file. Answering N ends the
  // run with kStatusFailed, before anything is created and without a verdict line.
  if (mapkit::IsOrdinaryFile(settings.to_file.c_str()) &&
      AskYesNo("File %s exists; Overwrite ? (Y/N):", settings.to_file.c_str()) == 'N') {
    return kStatusFailed;
  }

  Obtained<RunState> run = Obtain<RunState>();
  // The image can be stored only once the state exists. If either is missing, the return below
  // lets the unique_ptr free whatever was obtained.
  if (run != nullptr) run->image = Obtain<ImageBuffer>();
  if (run == nullptr || run->image == nullptr) {
    std::fputs("Not enough memory\n", stdout);
    return kStatusFailed;
  }
  // A palette file that fails skips the conversion but not the clean-up, so the verdict still
  // appears.
  if (!ReadPaletteFile(settings, *run)) {
    run->status = kStatusFailed;
  } else if (settings.direction == Direction::kDecode) {
    Decode(settings, *run);
  } else {
    Encode(settings, *run);
  }
  return CleanUpAndGiveVerdict(*run);
}

}  // namespace mapdriver

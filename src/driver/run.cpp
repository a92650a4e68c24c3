#include "driver/run.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "common/file_stream.h"
#include "driver/command_line.h"
#include "driver/console.h"
#include "exchange/bitmap.h"
#include "exchange/image_output.h"
#include "exchange/picture_file.h"
#include "platform/file.h"
#include "platform/replacement.h"

namespace mapdriver {

namespace {

using mapkit::BitmapStatus;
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
  Obtained<ImageBuffer> image;
  mapkit::PictureState picture;
  mapkit::PictureReader reader;
  mapkit::E0Record saved_e0;
  mapkit::M0Record saved_m0;
  FileHandle input;
  mapkit::Replacement output;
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

// What ended a conversion early, whichever layer found it. Each layer's own result (the
// picture reader's ReadResult, the bitmap reader's BitmapStatus, the image output's
// OutputResult, the picture writer's 1 or 0, a file call's error) is turned into one of
// these where it is returned; Report alone turns them into messages.
enum class Problem : std::uint8_t {
  kNone,
  kNotFound,                // "File NAME not found"
  kReadError,               // "Error reading NAME": the picture or palette file
  kUnsupportedPictureSize,  // of the picture file NAME
  kCantCreate,              // the output file NAME
  kWriteError,              // to the output file
  kUnsupportedBitmapFormat,
  kUnsupportedBitmapSize,
  kInputReadError,  // the bitmap or binary input
  kNotEnoughMemory,
  kNotWritten,  // the picture writer failed; the verdict alone says so
};

struct Outcome {
  Problem problem = Problem::kNone;
  const char* name = nullptr;  // the file it concerns, where the message names one
  std::int32_t width = 0;      // the size the file gave, for the size messages
  std::int32_t height = 0;
};

Outcome Failed(Problem problem, const char* name = nullptr) {
  return Outcome{problem, name};
}

// The one place where a run's problems become messages.
void Report(const Outcome& outcome) {
  switch (outcome.problem) {
    case Problem::kNone:
    case Problem::kNotWritten:
      break;
    case Problem::kNotFound:
      std::printf("File %s not found\n", outcome.name);
      break;
    case Problem::kReadError:
      std::printf("Error reading %s\n", outcome.name);
      break;
    case Problem::kUnsupportedPictureSize:
      std::printf("Unsupported picture size %u x %u in %s\n", static_cast<unsigned>(outcome.width),
                  static_cast<unsigned>(outcome.height), outcome.name);
      break;
    case Problem::kCantCreate:
      std::printf("Can't create %s\n", outcome.name);
      break;
    case Problem::kWriteError:
      std::fputs("Error writing to output file\n", stdout);
      break;
    case Problem::kUnsupportedBitmapFormat:
      std::fputs("Unsupported bitmap format\n", stdout);
      break;
    case Problem::kUnsupportedBitmapSize:
      std::printf("Unsupported bitmap size %d x %d\n", static_cast<int>(outcome.width),
                  static_cast<int>(outcome.height));
      break;
    case Problem::kInputReadError:
      std::fputs("Error reading from input file\n", stdout);
      break;
    case Problem::kNotEnoughMemory:
      std::fputs("Not enough memory\n", stdout);
      break;
  }
}

// The picture reader's result for the file name.
Outcome FromPictureRead(ReadResult result, const std::string& name,
                        const mapkit::PictureReader& reader) {
  switch (result) {
    case ReadResult::kRead:
      return Outcome{};
    case ReadResult::kCannotOpen:
      return Failed(Problem::kNotFound, name.c_str());
    case ReadResult::kReadError:
      return Failed(Problem::kReadError, name.c_str());
    case ReadResult::kUnsupportedSize:
      return Outcome{Problem::kUnsupportedPictureSize, name.c_str(), reader.header_width,
                     reader.header_height};
  }
  return Failed(Problem::kReadError, name.c_str());
}

Outcome FromBitmapRead(const mapkit::BitmapReadResult& result) {
  switch (result.status) {
    case BitmapStatus::kRead:
      return Outcome{};
    case BitmapStatus::kUnsupportedFormat:
      return Failed(Problem::kUnsupportedBitmapFormat);
    case BitmapStatus::kUnsupportedSize:
      return Outcome{Problem::kUnsupportedBitmapSize, nullptr, result.header_width,
                     result.header_height};
    case BitmapStatus::kReadError:
      return Failed(Problem::kInputReadError);
  }
  return Failed(Problem::kInputReadError);
}

// Warnings go to standard error, after everything standard output has so far.
void Warn(const char* text, const std::string& name) {
  std::fflush(stdout);
  std::fprintf(stderr, text, name.c_str());
  std::fflush(stderr);
}

// What a palette file that holds no M0 chunk leaves the picture with.
void WarnOfMissingPalette(const Settings& settings, const RunState& run) {
  if (settings.palette_file.empty() || mapkit::IsPresent(run.saved_m0)) return;
  if (settings.direction == Direction::kEncode) {
    Warn("Warning: %s holds no palette (M0 chunk); the MAP file gets none\n",
         settings.palette_file);
  } else if (settings.kind == OutputKind::kWindowsBmp) {
    Warn(mapkit::IsPresent(run.picture.m0)
             ? "Warning: %s holds no palette (M0 chunk); the picture's own is used\n"
             : "Warning: %s holds no palette (M0 chunk); the built-in palette is used\n",
         settings.palette_file);
  }
}

Outcome ReadPaletteFile(const Settings& settings, RunState& run) {
  if (settings.palette_file.empty()) {
    run.saved_e0.length = 0;
    run.saved_m0.length = 0;
    return Outcome{};
  }
  const ReadResult result = mapkit::ReadPictureFile(settings.palette_file.c_str(), *run.image, 0,
                                                    run.reader, run.picture);
  const Outcome outcome = FromPictureRead(result, settings.palette_file, run.reader);
  if (outcome.problem != Problem::kNone) return outcome;
  if (run.reader.input.cut_short) Warn("Warning: %s is cut short\n", settings.palette_file);
  run.saved_e0 = run.picture.e0;
  run.saved_m0 = run.picture.m0;
  return Outcome{};
}

void PrintGridSize(const mapkit::PictureState& picture) {
  std::printf("Grid width: %d, heigth: %d\n", picture.width, picture.height);
}

Outcome Decode(const Settings& settings, RunState& run) {
  std::printf("Decoding %s into %s\n", settings.from_file.c_str(), settings.to_file.c_str());
  const ReadResult result = mapkit::ReadPictureFile(settings.from_file.c_str(), *run.image,
                                                    mapkit::kDecodePixels, run.reader, run.picture);
  if (const Outcome read = FromPictureRead(result, settings.from_file, run.reader);
      read.problem != Problem::kNone) {
    return read;
  }
  PrintGridSize(run.picture);
  if (run.picture.width == 0 || run.picture.height == 0) {
    Warn("Warning: %s holds no picture\n", settings.from_file);
  } else if (run.reader.input.cut_short) {
    Warn("Warning: %s is cut short; the rest of the picture is zeros\n", settings.from_file);
  }
  WarnOfMissingPalette(settings, run);
  if (mapkit::IsPresent(run.saved_m0)) run.picture.m0 = run.saved_m0;
  if (mapkit::BeginReplacement(settings.to_file.c_str(), true, run.output) != 0) {
    return Failed(Problem::kCantCreate, settings.to_file.c_str());
  }
  if (mapkit::ImageOutput(mapkit::FileStream(run.output.handle), *run.image, settings.kind,
                          run.picture, settings.grid_width) != mapkit::OutputResult::kWritten) {
    return Failed(Problem::kWriteError);
  }
  // A close or the rename can be the first to report a failed write.
  if (mapkit::FinishReplacement(run.output) != 0) return Failed(Problem::kWriteError);
  return Outcome{};
}

Outcome ReadBitmapInput(const Settings& settings, RunState& run) {
  const mapkit::BitmapReadResult result =
      mapkit::BitmapReader(mapkit::FileStream(run.input), *run.image, run.picture);
  if (const Outcome read = FromBitmapRead(result); read.problem != Problem::kNone) return read;
  if (settings.grid_width != 0) {
    const std::uint32_t pixels = std::uint32_t{run.picture.width} * run.picture.height;
    run.picture.height = static_cast<std::uint16_t>(pixels / settings.grid_width);
    run.picture.width = settings.grid_width;
  }
  return Outcome{};
}

Outcome ReadBinaryInput(const Settings& settings, RunState& run) {
  const long count =
      mapkit::ReadBytes(run.input, run.image->bytes.data(), mapkit::kImageBufferSize);
  if (count < 0) return Failed(Problem::kInputReadError);
  const std::uint16_t width =
      settings.grid_width != 0 ? settings.grid_width : mapkit::kMaxPictureWidth;
  run.picture.width = width;
  run.picture.height = static_cast<std::uint16_t>(static_cast<unsigned long>(count) / width);
  return Outcome{};
}

Outcome Encode(const Settings& settings, RunState& run) {
  std::printf("Encoding %s into %s\n", settings.from_file.c_str(), settings.to_file.c_str());
  if (mapkit::OpenOrdinaryFileForReading(settings.from_file.c_str(), run.input) != 0) {
    return Failed(Problem::kNotFound, settings.from_file.c_str());
  }
  const Outcome read = settings.kind == OutputKind::kWindowsBmp ? ReadBitmapInput(settings, run)
                                                                : ReadBinaryInput(settings, run);
  if (read.problem != Problem::kNone) return read;
  PrintGridSize(run.picture);
  WarnOfMissingPalette(settings, run);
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
  const mapkit::Stream output = mapkit::FileStream(run.output.handle);
  mapkit::FastLoopSpace space;
  if (mapkit::BeginReplacement(settings.to_file.c_str(), true, run.output) != 0 ||
      mapkit::WritePictureStream(output, *run.image, run.picture, &space) != 0 ||
      mapkit::FinishReplacement(run.output) != 0) {
    return Failed(Problem::kNotWritten);
  }
  return Outcome{};
}

// Reports the outcome; a problem fails the run.
void Conclude(const Outcome& outcome, RunState& run) {
  if (outcome.problem == Problem::kNone) return;
  Report(outcome);
  run.status = kStatusFailed;
}

int CleanUpAndGiveVerdict(RunState& run) {
  run.image.reset();
  if (mapkit::CloseFile(run.input) != 0) run.status = kStatusFailed;
  // An output still open has failed: a temporary file goes, the old file stays.
  mapkit::AbandonReplacement(run.output);
  std::fputs(run.status == kStatusConverted ? "\nDone\n" : "\nNot sucessful\n", stdout);
  std::fflush(stdout);
  return run.status;
}

}  // namespace

int RunMain(int argc, char** argv) {
  mapkit::FailWritesPastTheFileSizeLimit();
  PrintTitleBox();
  Settings settings;
  const ParseResult parsed = ParseCommandLine(argc - 1, argv + 1, settings);
  if (parsed.status != ParseStatus::kAccepted) return RefuseCommandLine(parsed);
  const ParseResult completed = CompleteFileNames(settings);
  if (completed.status != ParseStatus::kAccepted) return RefuseCommandLine(completed);

  if (!mapkit::IsOrdinaryFile(settings.from_file.c_str())) {
    Report(Failed(Problem::kNotFound, settings.from_file.c_str()));
    return kStatusFailed;
  }
  if (mapkit::IsOrdinaryFile(settings.to_file.c_str()) &&
      AskYesNo("File %s exists; Overwrite ? (Y/N):", settings.to_file.c_str()) == 'N') {
    return kStatusFailed;
  }

  Obtained<RunState> run = Obtain<RunState>();
  if (run != nullptr) run->image = Obtain<ImageBuffer>();
  if (run == nullptr || run->image == nullptr) {
    Report(Failed(Problem::kNotEnoughMemory));
    return kStatusFailed;
  }
  Outcome outcome = ReadPaletteFile(settings, *run);
  if (outcome.problem == Problem::kNone) {
    outcome = settings.direction == Direction::kDecode ? Decode(settings, *run)
                                                       : Encode(settings, *run);
  }
  Conclude(outcome, *run);
  return CleanUpAndGiveVerdict(*run);
}

}  // namespace mapdriver

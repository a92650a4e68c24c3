// Faults through the real executable: full disks, a file-size limit, folders that refuse a
// new file, inputs that cannot be read, FIFOs and folders given as file names, slow and
// short writes, failing closes, kills and races. Every case gives its exit status and
// output, and the state of every file in the folder afterwards: nothing changes but the
// files a case names, an old output stays unless a complete new one takes its place, and
// no temporary file is left behind.
// The program under test, named before sys/mman.h takes the name for one of its flags.
static const char* const kMapProgram = MAP_EXECUTABLE;
#undef MAP_EXECUTABLE

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/picture_writer.h"
#include "common/file_stream.h"
#include "exchange/image_output.h"
#include "exchange/picture_file.h"
#include "platform/file.h"
#include "platform/unique_name.h"
#include "test_support.h"

namespace {

using namespace mapkit;
using testsupport::Bytes;
using testsupport::Hex;
using testsupport::Snapshot;

// From a scratch folder to the root of the file system.
const std::string kRoot = "../../../../../../../../..";
const std::string kFullDisk = kRoot + "/dev/full";
// A regular file whose every read fails (EIO): the memory of the reading process at 0.
const std::string kUnreadable = kRoot + "/proc/self/mem";
// A folder in which no one, root included, may create a file.
const std::string kNoNewFiles = kRoot + "/proc/self";

const Bytes kPicMap = Hex("58 30 0E 00 08 00 02 00 0B 05 20 19 80 04 E0 00 A4 04");
const Bytes kOld = Hex("6f6c6420636f6e74656e7473");  // "old contents"

// A 320 x 200 picture with some detail, so that every output is larger than the limits below.
std::unique_ptr<ImageBuffer> FullImage() {
  auto image = std::make_unique<ImageBuffer>();
  for (std::size_t i = 0; i < image->bytes.size(); ++i) {
    image->bytes[i] = static_cast<std::uint8_t>((i / 7 + i % 320) % 200);
  }
  return image;
}

PictureState FullPicture() {
  PictureState picture;
  picture.width = 320;
  picture.height = 200;
  return picture;
}

// What the library writes for the full picture: a MAP file, or an image output kind.
Bytes Written(OutputKind kind, bool as_map) {
  const auto image = FullImage();
  PictureState picture = FullPicture();
  const std::string path = testsupport::MakeScratchDir() + "/out";
  if (as_map) {
    picture.m0.length = 0;
    EXPECT_EQ(WritePictureFile(path.c_str(), *image, picture), 1);
  } else {
    FileHandle handle;
    EXPECT_EQ(CreateFileForWriting(path.c_str(), handle), 0);
    EXPECT_EQ(ImageOutput(FileStream(handle), *image, kind, picture, 0), OutputResult::kWritten);
    CloseFile(handle);
  }
  return testsupport::ReadFile(path);
}

// The first size bytes of a file that was cut off there, with a 32-bit (bitmap) or 16-bit
// (MAP) size field at offset at patched to what it holds.
Bytes CutOff(Bytes bytes, std::size_t size, std::size_t at = 0, std::uint32_t value = 0,
             int field_bytes = 0) {
  bytes.resize(size);
  for (int i = 0; i < field_bytes; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

// Every case starts in a fresh folder holding these.
std::string PrepareFolder() {
  std::string dir = testsupport::MakeScratchDir();
  testsupport::WriteFile(dir + "/PIC.MAP", kPicMap);
  testsupport::WriteFile(dir + "/FULL.MAP", Written(OutputKind::kBinaryImage, true));
  testsupport::WriteFile(dir + "/FULL.BIN", Written(OutputKind::kBinaryImage, false));
  testsupport::WriteFile(dir + "/FULL.BMP", Written(OutputKind::kWindowsBmp, false));
  testsupport::WriteFile(dir + "/BAD.BMP", Hex("42 4D 00 00"));
  testsupport::WriteFile(dir + "/OLD.BIN", kOld);
  testsupport::WriteFile(dir + "/OLD.MAP", kOld);
  testsupport::WriteFile(dir + "/SHARED.BMP", kOld);
  link((dir + "/SHARED.BMP").c_str(), (dir + "/TWIN.BMP").c_str());
  symlink("OLD.BIN", (dir + "/LINK.BIN").c_str());
  mkfifo((dir + "/fifo.p").c_str(), 0666);
  mkdir((dir + "/dir.d").c_str(), 0777);
  mkdir((dir + "/locked").c_str(), 0555);
  testsupport::WriteFile(dir + "/secret.MAP", kPicMap);
  chmod((dir + "/secret.MAP").c_str(), 0);
  return dir;
}

std::string Question(const std::string& name, char answer) {
  return "File " + name + " exists; Overwrite ? (Y/N): " + answer + "\n";
}

using FaultCase = testsupport::ExecutableCase;

void RunCase(const FaultCase& c) {
  testsupport::ExpectRun(c, PrepareFolder());
}

const std::string kFailed = "\nNot sucessful\n";
const std::string kWriteError = "Error writing to output file\n";

std::string Decoding(const std::string& from, const std::string& to, const std::string& size) {
  return "Decoding " + from + " into " + to + "\nGrid width: " + size + "\n";
}

std::string Encoding(const std::string& from, const std::string& to) {
  return "Encoding " + from + " into " + to + "\nGrid width: 320, heigth: 200\n";
}

TEST(Faults, FullDiskAndFileSizeLimit) {
  const Bytes bitmap = Written(OutputKind::kWindowsBmp, false);
  const FaultCase cases[] = {
      {"bitmap to a full disk",
       {"FULL", kFullDisk, "/B"},
       Decoding("FULL.MAP", kFullDisk, "320, heigth: 200") + kWriteError + kFailed,
       2},
      {"listing to a full disk",
       {"FULL", kFullDisk, "/T"},
       Decoding("FULL.MAP", kFullDisk, "320, heigth: 200") + kWriteError + kFailed,
       2},
      {"encode a binary image to a full disk",
       {"FULL", kFullDisk, "/E"},
       Encoding("FULL.BIN", kFullDisk) + kFailed,
       2},
      {"encode a bitmap to a full disk",
       {"FULL", kFullDisk, "/E", "/B"},
       Encoding("FULL.BMP", kFullDisk) + kFailed,
       2},
      {.name = "binary image past the size limit leaves no file",
       .args = {"FULL", "OUT"},
       .out = Decoding("FULL.MAP", "OUT.BIN", "320, heigth: 200") + kWriteError + kFailed,
       .status = 2,
       .file_size_limit = 1000},
      {.name = "bitmap headers past the size limit leave no file",
       .args = {"FULL", "OUT", "/B"},
       .out = Decoding("FULL.MAP", "OUT.BMP", "320, heigth: 200") + kWriteError + kFailed,
       .status = 2,
       .file_size_limit = 10},
      {.name = "listing past the size limit leaves no file",
       .args = {"FULL", "OUT", "/T"},
       .out = Decoding("FULL.MAP", "OUT.LST", "320, heigth: 200") + kWriteError + kFailed,
       .status = 2,
       .file_size_limit = 5000},
      {.name = "MAP file past the size limit leaves no file",
       .args = {"FULL", "OUT", "/E"},
       .out = Encoding("FULL.BIN", "OUT.MAP") + kFailed,
       .status = 2,
       .file_size_limit = 700},
      {.name = "replacing a file at a size limit of 0 keeps it",
       .args = {"FULL", "OLD"},
       .out = Decoding("FULL.MAP", "OLD.BIN", "320, heigth: 200") + kWriteError + kFailed,
       .status = 2,
       .stdin_data = "y",
       .err = Question("OLD.BIN", 'Y'),
       .file_size_limit = 0},
      {.name = "encoding over a file past the size limit keeps it",
       .args = {"FULL", "OLD", "/E"},
       .out = Encoding("FULL.BIN", "OLD.MAP") + kFailed,
       .status = 2,
       .stdin_data = "y",
       .err = Question("OLD.MAP", 'Y'),
       .file_size_limit = 700},
      // A new file would part the two names: it is written into, and the size field of
      // what it then holds tells how much that is.
      {.name = "a file of two names past the size limit is written into",
       .args = {"FULL", "SHARED", "/B"},
       .out = Decoding("FULL.MAP", "SHARED.BMP", "320, heigth: 200") + kWriteError + kFailed,
       .status = 2,
       .changed = {{"SHARED.BMP", CutOff(bitmap, 2000, 2, 2000, 4)},
                   {"TWIN.BMP", CutOff(bitmap, 2000, 2, 2000, 4)}},
       .stdin_data = "y",
       .err = Question("SHARED.BMP", 'Y'),
       .file_size_limit = 2000},
  };
  for (const FaultCase& c : cases) RunCase(c);
}

TEST(Faults, NamesThatCannotBeUsed) {
  const FaultCase cases[] = {
      {"FIFO as input", {"fifo.p", "OUT"}, "File fifo.p not found\n", 2},
      {"FIFO as encode input", {"fifo.p", "OUT", "/E"}, "File fifo.p not found\n", 2},
      {"folder as encode input", {"dir.d", "OUT", "/E", "/B"}, "File dir.d not found\n", 2},
      {"FIFO as output",
       {"PIC", "fifo.p"},
       Decoding("PIC.MAP", "fifo.p", "8, heigth: 2") + "Can't create fifo.p\n" + kFailed,
       2},
      {"FIFO as encode output",
       {"FULL", "fifo.p", "/E"},
       Encoding("FULL.BIN", "fifo.p") + kFailed,
       2},
      {"FIFO as palette file", {"PIC", "/Pfifo.p"}, "File fifo.p not found\n" + kFailed, 2},
      {"folder as output",
       {"PIC", "dir.d"},
       Decoding("PIC.MAP", "dir.d", "8, heigth: 2") + "Can't create dir.d\n" + kFailed,
       2},
      {"folder as encode output",
       {"FULL", "dir.d", "/E", "/B"},
       Encoding("FULL.BMP", "dir.d") + kFailed,
       2},
      {"folder as palette file", {"PIC", "/Pdir.d"}, "File dir.d not found\n" + kFailed, 2},
      {"folder that no one may write in",
       {"PIC", kNoNewFiles + "/OUT"},
       Decoding("PIC.MAP", kNoNewFiles + "/OUT", "8, heigth: 2") + "Can't create " + kNoNewFiles +
           "/OUT\n" + kFailed,
       2},
      {"encode into a folder that no one may write in",
       {"FULL", kNoNewFiles + "/OUT", "/E"},
       Encoding("FULL.BIN", kNoNewFiles + "/OUT") + kFailed,
       2},
      {"encode into a missing folder",
       {"FULL", "nodir/OUT", "/E", "/B"},
       Encoding("FULL.BMP", "nodir/OUT.MAP") + kFailed,
       2},
  };
  for (const FaultCase& c : cases) RunCase(c);
}

TEST(Faults, InputsThatCannotBeRead) {
  const FaultCase cases[] = {
      {.name = "MAP file whose reads fail keeps the existing output",
       .args = {kUnreadable, "OLD"},
       .out = "Decoding " + kUnreadable + " into OLD.BIN\nError reading " + kUnreadable + "\n" +
              kFailed,
       .status = 2,
       .stdin_data = "y",
       .err = Question("OLD.BIN", 'Y')},
      {"palette file whose reads fail",
       {"PIC", "OUT", "/P" + kUnreadable},
       "Error reading " + kUnreadable + "\n" + kFailed,
       2},
      {"binary image whose reads fail",
       {kUnreadable, "OUT", "/E"},
       "Encoding " + kUnreadable + " into OUT.MAP\nError reading from input file\n" + kFailed,
       2},
      {.name = "bitmap whose reads fail keeps the existing output",
       .args = {kUnreadable, "OLD", "/E", "/B"},
       .out =
           "Encoding " + kUnreadable + " into OLD.MAP\nError reading from input file\n" + kFailed,
       .status = 2,
       .stdin_data = "y",
       .err = Question("OLD.MAP", 'Y')},
      {.name = "refused bitmap keeps the existing output",
       .args = {"BAD", "OLD", "/E", "/B"},
       .out = "Encoding BAD.BMP into OLD.MAP\nError reading from input file\n" + kFailed,
       .status = 2,
       .stdin_data = "y",
       .err = Question("OLD.MAP", 'Y')},
  };
  for (const FaultCase& c : cases) RunCase(c);
}

// Reads a FIFO through a small pipe buffer, a little at a time with pauses, until the
// writer closes it: the writer has to wait for room again and again.
Bytes ReadSlowly(int fd) {
  Bytes got;
  for (;;) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 30000) <= 0) break;
    std::uint8_t chunk[1024];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) got.insert(got.end(), chunk, chunk + n);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return got;
}

TEST(Faults, FifoWithASlowReaderGetsEveryByte) {
  const struct {
    const char* kind;
    OutputKind output;
  } cases[] = {{"/I", OutputKind::kBinaryImage},
               {"/T", OutputKind::kTextFile},
               {"/B", OutputKind::kWindowsBmp}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string dir = PrepareFolder();
    // Opened without waiting for a writer; poll waits until the first one has come.
    const int fd = open((dir + "/fifo.p").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(fcntl(fd, F_SETPIPE_SZ, 4096), 0);
    Bytes got;
    std::thread reader([&got, fd] { got = ReadSlowly(fd); });
    const auto run = testsupport::RunMap({"FULL", "fifo.p", c.kind}, dir);
    reader.join();
    close(fd);
    EXPECT_EQ(run.out, testsupport::TitleBox() +
                           Decoding("FULL.MAP", "fifo.p", "320, heigth: 200") + "\nDone\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(got == Written(c.output, false)) << got.size() << " bytes arrived";
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Between the address-space limits under which the program cannot start and those under
// which it converts lie the ones that leave no room for the image buffer.
TEST(Faults, MemoryRefusedEndsWithItsMessage) {
  if (kSanitized || testsupport::UnderValgrind()) {
    GTEST_SKIP() << "the sanitizers and valgrind need far more address space than the program";
  }
  const std::string dir = PrepareFolder();
  const auto run_within = [&dir](long long kib) {
    std::filesystem::remove(dir + "/OUT.BIN");
    return testsupport::RunMap({"FULL", "OUT"}, dir, "", {.address_space_limit = kib * 1024});
  };
  const auto converts = [](const testsupport::RunOutput& run) {
    return run.status == 0 && run.out.ends_with("\nDone\n");
  };
  // The smallest limit, to 4 KiB, under which the run converts.
  long long low = 1024;
  long long high = 1024 * 1024;
  ASSERT_FALSE(converts(run_within(low)));
  ASSERT_TRUE(converts(run_within(high)));
  while (high - low > 4) {
    const long long middle = (low + high) / 2;
    (converts(run_within(middle)) ? high : low) = middle;
  }
  // Below it, every run that gets as far as its title box ends with the message.
  int refused = 0;
  for (long long kib = high - 4; kib > high - 1024; kib -= 4) {
    const auto run = run_within(kib);
    if (!run.out.starts_with(testsupport::TitleBox())) break;
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    EXPECT_EQ(run.out, testsupport::TitleBox() + "Not enough memory\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(testsupport::Exists(dir + "/OUT.BIN"));
    ++refused;
  }
  EXPECT_GT(refused, 0) << "no limit left the program started but without its image buffer";
}

// Root passes every permission check, so these hold only for other users; the folder that
// refuses a new file to root too is in NamesThatCannotBeUsed.
TEST(Faults, PermissionBits) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop root";
  const FaultCase cases[] = {
      {"read-only folder",
       {"PIC", "locked/OUT"},
       Decoding("PIC.MAP", "locked/OUT.BIN", "8, heigth: 2") + "Can't create locked/OUT.BIN\n" +
           kFailed,
       2},
      {.name = "MAP file without read permission",
       .args = {"secret", "OLD"},
       .out = "Decoding secret.MAP into OLD.BIN\nFile secret.MAP not found\n" + kFailed,
       .status = 2,
       .stdin_data = "y",
       .err = Question("OLD.BIN", 'Y')},
  };
  for (const FaultCase& c : cases) RunCase(c);
}

TEST(Faults, TheQuestionGuardsEveryExistingFile) {
  const FaultCase cases[] = {
      {.name = "a link to an existing file is asked about; n keeps both",
       .args = {"PIC", "LINK"},
       .out = "",
       .status = 2,
       .stdin_data = "n",
       .err = Question("LINK.BIN", 'N')},
      {.name = "another spelling of an existing file is asked about",
       .args = {"PIC", "dir.d/../OLD.BIN"},
       .out = "",
       .status = 2,
       .err = Question("dir.d/../OLD.BIN", 'N')},
      {.name = "encoding over an existing file asks; end of input keeps it",
       .args = {"FULL", "OLD", "/E"},
       .out = "",
       .status = 2,
       .err = Question("OLD.MAP", 'N')},
      {.name = "a link answered y is written through, the link stays",
       .args = {"PIC", "LINK"},
       .out = Decoding("PIC.MAP", "LINK.BIN", "8, heigth: 2") + "\nDone\n",
       .status = 0,
       .changed = {{"OLD.BIN", Hex("05 05 05 05 05 05 90 07 07 07 07 07 07 07 07 07")}},
       .stdin_data = "y",
       .err = Question("LINK.BIN", 'Y')},
  };
  for (const FaultCase& c : cases) RunCase(c);
}

// Ctrl-Z at the question, then the shell's fg: the shell gets its terminal settings back
// while the program is stopped, single-key mode returns when it continues, and the question
// is shown again; the answer then does what it always does.
TEST(Faults, StopAndContinueAtTheQuestion) {
  if (testsupport::UnderValgrind()) {
    GTEST_SKIP() << "under valgrind the program is not stopped by Ctrl-Z";
  }
  struct Answer {
    std::string key;
    int status;
    bool replaced;
  };
  for (const Answer& a : {Answer{"y", 0, true}, Answer{"n", 2, false}}) {
    SCOPED_TRACE(a.key);
    const std::string dir = PrepareFolder();
    const auto before = Snapshot(dir);
    const auto stop = testsupport::RunMapInPtyStopAndContinue({"PIC", "OLD"}, dir, a.key);
    EXPECT_TRUE(stop.stopped);
    EXPECT_TRUE(stop.restored_while_stopped);
    EXPECT_TRUE(stop.single_key_again);
    EXPECT_EQ(stop.questions, 2) << stop.run.out;
    EXPECT_EQ(stop.run.status, a.status) << stop.run.out;
    EXPECT_TRUE(stop.run.term_restored);
    EXPECT_EQ(stop.run.out.find("Done") != std::string::npos, a.replaced) << stop.run.out;
    EXPECT_EQ(Snapshot(dir) == before, !a.replaced);
  }
}

TEST(Faults, QuitAtTheQuestionLeavesFilesAndTerminal) {
  struct Key {
    const char* name;
    std::vector<std::string> args;
    std::string key;
    int status;
  };
  const Key keys[] = {
      {"quit key while decoding", {"PIC", "OLD"}, "\x1c", 128 + SIGQUIT},
      {"interrupt key while encoding", {"FULL", "OLD", "/E"}, "\x03", 128 + SIGINT},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.name);
    const std::string dir = PrepareFolder();
    const auto before = Snapshot(dir);
    const auto run = testsupport::RunMapInPty(k.args, dir, {k.key});
    EXPECT_EQ(run.status, k.status);
    EXPECT_TRUE(run.term_restored);
    EXPECT_EQ(run.out.find("Done"), std::string::npos) << run.out;
    EXPECT_TRUE(Snapshot(dir) == before);
  }
}

// The environment that preloads the write faults library with these settings into the
// program; a sanitized program is told that the library comes before its runtime.
std::vector<std::string> WriteFaults(std::vector<std::string> settings) {
  settings.push_back(std::string("LD_PRELOAD=") + MAP_WRITE_FAULTS);
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                     ":verify_asan_link_order=0");
  return settings;
}

const std::vector<std::string> kShortWrites = WriteFaults({"MAP_TEST_WRITE_STEP=7"});
const std::vector<std::string> kFailingCloses = WriteFaults({"MAP_TEST_CLOSE_ERROR=1"});

TEST(Faults, ShortWritesAndFailingCloses) {
  FaultCase cases[] = {
      {"a listing in writes of 7 bytes",
       {"FULL", "OUT", "/T"},
       Decoding("FULL.MAP", "OUT.LST", "320, heigth: 200") + "\nDone\n",
       0,
       {{"OUT.LST", Written(OutputKind::kTextFile, false)}}},
      {"a MAP file in writes of 7 bytes",
       {"FULL", "OUT", "/E"},
       Encoding("FULL.BIN", "OUT.MAP") + "\nDone\n",
       0,
       {{"OUT.MAP", Written(OutputKind::kBinaryImage, true)}}},
      {"a close that fails leaves no new file",
       {"FULL", "OUT", "/B"},
       Decoding("FULL.MAP", "OUT.BMP", "320, heigth: 200") + kWriteError + kFailed,
       2},
      {.name = "a close that fails keeps the old file",
       .args = {"FULL", "OLD"},
       .out = Decoding("FULL.MAP", "OLD.BIN", "320, heigth: 200") + kWriteError + kFailed,
       .status = 2,
       .stdin_data = "y",
       .err = Question("OLD.BIN", 'Y')},
      {.name = "a close that fails ends an encode",
       .args = {"FULL", "OLD", "/E"},
       .out = Encoding("FULL.BIN", "OLD.MAP") + kFailed,
       .status = 2,
       .stdin_data = "y",
       .err = Question("OLD.MAP", 'Y')},
  };
  for (FaultCase& c : cases) {
    c.environment = c.status == 0 ? kShortWrites : kFailingCloses;
    RunCase(c);
  }
}

// The replaced file's permission bits stay; a link stays a link and its target, in another
// folder, gets the new contents; no temporary file is left in either folder.
TEST(Faults, ReplacementKeepsModeAndLinks) {
  const Bytes pixels = Hex("05 05 05 05 05 05 90 07 07 07 07 07 07 07 07 07");
  for (const mode_t mode : {0600, 0640, 0751}) {
    SCOPED_TRACE(mode);
    const std::string dir = PrepareFolder();
    ASSERT_EQ(mkdir((dir + "/elsewhere").c_str(), 0777), 0);
    testsupport::WriteFile(dir + "/elsewhere/REAL.BIN", kOld);
    ASSERT_EQ(chmod((dir + "/elsewhere/REAL.BIN").c_str(), mode), 0);
    ASSERT_EQ(symlink("elsewhere/REAL.BIN", (dir + "/FAR.BIN").c_str()), 0);
    ASSERT_EQ(chmod((dir + "/OLD.BIN").c_str(), mode), 0);
    const auto before = Snapshot(dir);
    for (const std::string name : {"OLD", "FAR"}) {
      const auto run = testsupport::RunMap({"PIC", name}, dir, "y");
      EXPECT_EQ(run.out, testsupport::TitleBox() +
                             Decoding("PIC.MAP", name + ".BIN", "8, heigth: 2") + "\nDone\n");
      EXPECT_EQ(run.err, Question(name + ".BIN", 'Y'));
      EXPECT_EQ(run.status, 0);
    }
    auto expected = before;
    expected["OLD.BIN"] = std::string(pixels.begin(), pixels.end());
    expected["elsewhere/REAL.BIN"] = expected["OLD.BIN"];
    EXPECT_TRUE(Snapshot(dir) == expected);
    for (const char* path : {"/OLD.BIN", "/elsewhere/REAL.BIN"}) {
      struct stat info {};
      ASSERT_EQ(stat((dir + path).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, mode) << path;
    }
  }
}

// A folder that takes no new file, though the file in it may be written: the file is
// written into. Root is kept out of the folder by its immutable flag, others by its mode.
TEST(Faults, AFolderThatTakesNoNewFileHasItsFileWrittenInto) {
  const std::string dir = PrepareFolder();
  const std::string shut = dir + "/shut";
  ASSERT_EQ(mkdir(shut.c_str(), 0777), 0);
  testsupport::WriteFile(shut + "/OLD.BIN", kOld);
  const bool root = geteuid() == 0;
  const auto run_chattr = [&shut](const char* flag) {
    return testsupport::RunProgram("/usr/bin/chattr", {flag, shut}, "/", "",
                                   {.checked_by_valgrind = false})
               .status == 0;
  };
  if (root && !run_chattr("+i")) GTEST_SKIP() << "no immutable flag on this file system";
  if (!root) {
    ASSERT_EQ(chmod(shut.c_str(), 0555), 0);
  }
  const auto run = testsupport::RunMap({"PIC", "shut/OLD"}, dir, "y");
  const Bytes after = testsupport::ReadFile(shut + "/OLD.BIN");
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(shut)) {
    (void)entry;
    ++entries;
  }
  if (root) run_chattr("-i");
  chmod(shut.c_str(), 0777);
  EXPECT_EQ(run.out, testsupport::TitleBox() + Decoding("PIC.MAP", "shut/OLD.BIN", "8, heigth: 2") +
                         "\nDone\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(after == Hex("05 05 05 05 05 05 90 07 07 07 07 07 07 07 07 07"));
  EXPECT_EQ(entries, 1U);
}

// Starts map in dir with standard input from the file input and no output; returns its id.
pid_t StartMap(const std::vector<std::string>& args, const std::string& dir,
               const std::string& input, const std::vector<std::string>& environment) {
  std::string program = kMapProgram;
  std::vector<char*> argv = {program.data()};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(input.c_str(), O_RDONLY);
    const int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || dup2(in, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
        chdir(dir.c_str()) != 0) {
      _exit(125);
    }
    for (const std::string& entry : environment) putenv(strdup(entry.c_str()));
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::vector<std::string> kSlowWrites =
    WriteFaults({"MAP_TEST_WRITE_STEP=2048", "MAP_TEST_WRITE_PAUSE_US=100"});

// Killed at any point of a slow write, the output is the old file or the complete new one.
TEST(Faults, KilledDuringTheWriteLeavesTheOldFileOrTheNewOne) {
  if (testsupport::UnderValgrind()) GTEST_SKIP() << "the kills are timed for the plain program";
  const std::string dir = PrepareFolder();
  testsupport::WriteFile(dir + "/y", std::string("y"));
  const Bytes decoded = Written(OutputKind::kBinaryImage, false);
  const Bytes encoded = Written(OutputKind::kBinaryImage, true);
  // How long a whole run takes here: the kills fall anywhere within it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(WaitFor(StartMap({"FULL", "OLD"}, dir, dir + "/y", kSlowWrites)), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::mt19937 random(25);
  std::uniform_int_distribution<long> delay(0, whole.count());
  int killed = 0;
  for (int run = 0; run < 200; ++run) {
    const bool encode = run % 2 == 1;
    const std::string output = dir + (encode ? "/OLD.MAP" : "/OLD.BIN");
    testsupport::WriteFile(output, kOld);
    const pid_t pid = StartMap(encode ? std::vector<std::string>{"FULL", "OLD", "/E"}
                                      : std::vector<std::string>{"FULL", "OLD"},
                               dir, dir + "/y", kSlowWrites);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, SIGKILL);
    if (WaitFor(pid) == 128 + SIGKILL) ++killed;
    const Bytes after = testsupport::ReadFile(output);
    ASSERT_TRUE(after == kOld || after == (encode ? encoded : decoded))
        << "run " << run << ": " << after.size() << " bytes";
  }
  EXPECT_GT(killed, 0);
}

// Interrupted or terminated during the write, the run leaves the old file and takes its
// temporary file with it.
TEST(Faults, InterruptedDuringTheWriteLeavesNoTemporaryFile) {
  if (testsupport::UnderValgrind()) GTEST_SKIP() << "the signals are timed for the plain program";
  const std::string dir = PrepareFolder();
  testsupport::WriteFile(dir + "/y", std::string("y"));
  const auto before = Snapshot(dir);
  const std::vector<std::string> slower =
      WriteFaults({"MAP_TEST_WRITE_STEP=1024", "MAP_TEST_WRITE_PAUSE_US=20000"});
  int during = 0;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"FULL", "OLD"}, std::vector<std::string>{"FULL", "OLD", "/E"}}) {
      SCOPED_TRACE(std::to_string(signal_number) + " " + args.back());
      const pid_t pid = StartMap(args, dir, dir + "/y", slower);
      // The write of 64,000 bytes takes over a second; wait until it has
      // begun (the signal comes as soon as it has, so the run takes no longer for it).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (Snapshot(dir).size() == before.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      during += Snapshot(dir).size() > before.size() ? 1 : 0;
      kill(pid, signal_number);
      EXPECT_EQ(WaitFor(pid), 128 + signal_number);
      EXPECT_TRUE(Snapshot(dir) == before);
    }
  }
  EXPECT_EQ(during, 6) << "a signal came before the write began";
}

// Two runs into one output at once: it ends as one of the two complete files.
TEST(Faults, RacingRunsLeaveOneCompleteFile) {
  const std::string dir = PrepareFolder();
  testsupport::WriteFile(dir + "/y", std::string("y"));
  const Bytes full = Written(OutputKind::kBinaryImage, false);
  // Half as many pixels, none of them as in the other picture.
  Bytes half(full.begin(), full.begin() + 32000);
  for (std::uint8_t& pixel : half) pixel = static_cast<std::uint8_t>(pixel + 1);
  testsupport::WriteFile(dir + "/HALF.BIN", half);
  ASSERT_EQ(testsupport::RunMap({"HALF", "HALF", "/E"}, dir, "y").status, 0);
  const auto before = Snapshot(dir);
  for (int round = 0; round < 20; ++round) {
    const pid_t first = StartMap({"FULL", "NEW"}, dir, dir + "/y", kSlowWrites);
    const pid_t second = StartMap({"HALF", "NEW"}, dir, dir + "/y", kSlowWrites);
    EXPECT_EQ(WaitFor(first), 0);
    EXPECT_EQ(WaitFor(second), 0);
    const Bytes after = testsupport::ReadFile(dir + "/NEW.BIN");
    ASSERT_TRUE(after == full || after == half)
        << "round " << round << ": " << after.size() << " bytes";
    auto expected = before;
    expected["NEW.BIN"] = std::string(after.begin(), after.end());
    ASSERT_TRUE(Snapshot(dir) == expected) << "round " << round;
  }
}

// A full file system: the old file stays, the run says so, and nothing else is left. map
// runs in a mount namespace of its own over a small tmpfs filled up first; where no
// namespace can be made, the test is skipped (the file-size limit cases fail the same way).
TEST(Faults, FullFileSystemKeepsTheOldFile) {
  if (testsupport::RunProgram("/usr/bin/unshare", {"-rm", "true"}, "/", "",
                              {.checked_by_valgrind = false})
          .status != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  struct Case {
    std::string args;
    std::string out;
  };
  const Case cases[] = {
      {"FULL disk/OLD /B",
       Decoding("FULL.MAP", "disk/OLD.BMP", "320, heigth: 200") + kWriteError + kFailed},
      {"FULL disk/OLD /T",
       Decoding("FULL.MAP", "disk/OLD.LST", "320, heigth: 200") + kWriteError + kFailed},
      {"FULL disk/OLD /E", Encoding("FULL.BIN", "disk/OLD.MAP") + kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string dir = PrepareFolder();
    const std::string script =
        "mkdir -p disk && mount -t tmpfs -o size=64k tmpfs disk || exit 77\n"
        "for f in OLD.BMP OLD.LST OLD.MAP; do printf old >disk/$f; done\n"
        "head -c 1000000 /dev/zero >disk/filler 2>/dev/null\n"
        "echo y | '" +
        std::string(kMapProgram) + "' " + c.args +
        " 2>/dev/null\n"
        "echo \"status $?\"\n"
        "LC_ALL=C ls -A disk\n"
        "cat disk/OLD.*\n";
    const auto run = testsupport::RunProgram("/usr/bin/unshare", {"-rm", "sh", "-c", script}, dir,
                                             "", {.checked_by_valgrind = false});
    ASSERT_NE(run.status, 77) << run.err;
    EXPECT_EQ(run.out, testsupport::TitleBox() + c.out +
                           "status 2\nOLD.BMP\nOLD.LST\nOLD.MAP\n"
                           "filler\noldoldold");
  }
}

// A write that fails for want of permission says so: a sealed memory file refuses writes
// with EPERM.
TEST(Faults, TheWritersErrorIsTheWritesOwn) {
  const int fd = memfd_create("sealed", MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
  const auto image = FullImage();
  FileHandle handle{fd};
  FastLoopSpace space;
  EXPECT_EQ(WritePictureStream(FileStream(handle), *image, FullPicture(), &space), EPERM);
  close(fd);
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A FIFO or a folder refused as input leaves no descriptor open behind it.
TEST(Faults, RefusedInputsAreClosed) {
  const std::string dir = PrepareFolder();
  const std::size_t before = OpenDescriptors();
  for (const char* name : {"/fifo.p", "/dir.d"}) {
    FileHandle handle;
    EXPECT_EQ(OpenOrdinaryFileForReading((dir + name).c_str(), handle), EINVAL) << name;
    EXPECT_EQ(handle.fd, -1);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// Each try makes another name, so that a leftover file with the name of one try does not
// stop the next.
TEST(Faults, TemporaryNamesDifferBetweenTries) {
  std::uint64_t seed = 1;
  char first[7] = {};
  char second[7] = {};
  NextUniqueSuffix(seed, first);
  NextUniqueSuffix(seed, second);
  EXPECT_STRNE(first, second);
  const std::string dir = PrepareFolder();
  for (int i = 0; i < 50; ++i) {
    std::string name = dir + "/.OUT.part-XXXXXX";
    FileHandle handle;
    ASSERT_EQ(CreateUniqueFile(name.data(), handle), 0) << i;
    CloseFile(handle);
  }
}

}  // namespace

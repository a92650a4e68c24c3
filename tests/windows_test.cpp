// Windows only: the real map.exe with device names, wide (non-ASCII) names, backslashes,
// names in another case, hidden files and NUL as standard input.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::Hex;

// An 8 x 2 picture and its pixels.
const Bytes kPicMap = Hex("58 30 0E 00 08 00 02 00 0B 05 20 19 80 04 E0 00 A4 04");
// 8 x 2 = 16 bytes, the contents expected of each output file that kPicMap is decoded into.
const Bytes kPicPixels = Hex("05 05 05 05 05 05 90 07 07 07 07 07 07 07 07 07");
const Bytes kOld = Hex("6f6c6420636f6e74656e7473");  // "old contents"
// Holds a two-byte and a three-byte UTF-8 character, written as escapes so that the bytes don't
// depend on the encoding of the source.
const std::string kNonAscii = "Bild \xC3\xA4\xE2\x82\xAC";  // "Bild ä€"

// One run of map.exe and what it must leave behind. The members with defaults may be left out, so
// a case without err expects nothing on stderr.
struct WindowsCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // after the title box
  int status;
  // Names relative to the scratch folder, with the contents expected after the run; nullopt means
  // the file must not exist. Files not listed aren't checked.
  std::map<std::string, std::optional<Bytes>> files = {};
  std::string stdin_data = "";
  std::string err = "";
};

// The text is compared with the program's output character by character, so its spelling has to
// stay exactly as it is.
std::string Decoded(const std::string& from, const std::string& to) {
  return "Decoding " + from + " into " + to + "\nGrid width: 8, heigth: 2\n\nDone\n";
}

// Each call fills a new folder, so what one case writes or overwrites can't reach the next.
std::string PrepareFolder() {
  const std::string dir = testsupport::MakeScratchDir();
  testsupport::WriteFile(dir + "/PIC.MAP", kPicMap);
  testsupport::WriteFile(dir + "/" + kNonAscii + ".MAP", kPicMap);
  std::filesystem::create_directory(testsupport::PathFromUtf8(dir + "/sub.d"));
  // No extension here, and a dot in the folder's name: the case in Names that derives an output
  // name from this path needs both.
  testsupport::WriteFile(dir + "/sub.d/PIC", kPicMap);
  testsupport::WriteFile(dir + "/OLD.BIN", kOld);
  testsupport::WriteFile(dir + "/HIDDEN.BIN", kOld);
  const std::wstring hidden = testsupport::PathFromUtf8(dir + "/HIDDEN.BIN").wstring();
  // Set after the file is written, since the attributes need an existing file.
  SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  return dir;
}

void Check(const WindowsCase& c, const std::string& dir, const testsupport::RunOutput& run) {
  // The EXPECT checks carry on after a mismatch, so one failing run shows its output, messages and
  // status together.
  EXPECT_EQ(run.out, testsupport::TitleBox() + c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
  for (const auto& [name, contents] : c.files) {
    const std::string path = dir + "/" + name;
    if (!contents) {
      EXPECT_FALSE(testsupport::Exists(path)) << name << " should not exist";
    } else {
      // ASSERT leaves Check at a missing file, because the next line would read it.
      ASSERT_TRUE(testsupport::Exists(path)) << name << " should exist";
      EXPECT_EQ(testsupport::ReadFile(path), *contents) << name;
    }
  }
}

void RunCase(const WindowsCase& c) {
  SCOPED_TRACE(c.name);
  const std::string dir = PrepareFolder();
  Check(c, dir, testsupport::RunMap(c.args, dir, c.stdin_data));
}

// In the case without a question, "n" waits on stdin while err is expected empty and the status 0:
// a question would show up in both. The encoded PIC.MAP has only 18 bytes, fewer than the width of
// 320, and the expected height is 0.
TEST(Windows, DeviceNames) {
  const WindowsCase cases[] = {
      {"NUL as input is not found", {"NUL.MAP", "OUT"}, "File NUL.MAP not found\n", 2,
       {{"OUT.BIN", std::nullopt}}},
      {"CON as input is not found", {"CON", "OUT", "/E"}, "File CON.BIN not found\n", 2},
      {"NUL as palette file is not found",
       {"PIC", "OUT", "/PNUL"},
       "File NUL not found\n\nNot sucessful\n",
       2,
       {{"OUT.BIN", std::nullopt}}},
      {"NUL takes the output without a question",
       {"PIC", "NUL"},
       Decoded("PIC.MAP", "NUL.BIN"),
       0,
       {},
       "n"},
      {"NUL takes an encoded picture", {"PIC.MAP", "NUL", "/E"},
       "Encoding PIC.MAP into NUL.MAP\nGrid width: 320, heigth: 0\n\nDone\n", 0},
  };
  for (const WindowsCase& c : cases) RunCase(c);
}

// COM1 and AUX are serial ports: only a prefix that points COM1 at a full device is used.
TEST(Windows, SerialDeviceNames) {
  // Only whether a device is set matters here; the cases name COM1 and AUX themselves.
  const auto device = testsupport::FullDevice();
  if (!device) GTEST_SKIP() << "COM1 may be a real serial port here";
  const WindowsCase cases[] = {
      {"COM1 as input is not found", {"COM1", "OUT"}, "File COM1.MAP not found\n", 2},
      {"AUX as palette file is not found",
       {"PIC", "OUT", "/PAUX"},
       "File AUX not found\n\nNot sucessful\n",
       2},
      {"a device that refuses the bytes is a write error",
       {"PIC", "AUX"},
       "Decoding PIC.MAP into AUX.BIN\nGrid width: 8, heigth: 2\nError writing to output "
       "file\n\nNot sucessful\n",
       2},
  };
  for (const WindowsCase& c : cases) RunCase(c);
}

TEST(Windows, Names) {
  const std::string long_name(40, 'a');
  // With ".MAP" the name comes to 80 bytes but only 42 characters, so the expected refusal tells a
  // count of bytes from a count of characters.
  std::string two_byte_letters;
  for (int i = 0; i < 38; ++i) two_byte_letters += "\xC3\xA9";  // 76 bytes: "é" 38 times
  // Printed names keep the case and the backslashes that were typed, while the files are looked up
  // as they lie on disk: pic.BIN is printed and PIC.BIN is found. For sub.d\PIC the cut at the
  // first dot leaves sub, so sub.BIN lands beside the folder and not in it.
  const WindowsCase cases[] = {
      {"non-ASCII names in and out",
       {kNonAscii, "Ausgabe \xC3\x9F"},
       Decoded(kNonAscii + ".MAP", "Ausgabe \xC3\x9F.BIN"),
       0,
       {{"Ausgabe \xC3\x9F.BIN", kPicPixels}}},
      {"the length limit counts bytes of UTF-8",
       {two_byte_letters, "/D"},
       "File name too long: " + two_byte_letters + ".MAP\n",
       1},
      {"backslashes separate folders; the first dot cuts the derived name",
       {"sub.d\\PIC", "/D"},
       Decoded("sub.d\\PIC", "sub.BIN"),
       0,
       {{"sub.BIN", kPicPixels}}},
      {"an output name with a backslash",
       {"PIC", "sub.d\\OUT"},
       Decoded("PIC.MAP", "sub.d\\OUT"),
       0,
       {{"sub.d/OUT", kPicPixels}}},
      {"names in another case: pic completes to pic.MAP and opens PIC.MAP",
       {"pic", "/D"},
       Decoded("pic.MAP", "pic.BIN"),
       0,
       {{"PIC.BIN", kPicPixels}}},
      {"an existing file in another case is asked about",
       {"PIC", "old.bin"},
       "",
       2,
       {{"OLD.BIN", kOld}},
       "n",
       "File old.bin exists; Overwrite ? (Y/N): N\n"},
  };
  for (const WindowsCase& c : cases) RunCase(c);
}

// A folder is no file to read or to write; it is not asked about and stays as it was.
TEST(Windows, FoldersAreNoFiles) {
  // err is left empty in these cases, so a question about the folder would fail them. Finding
  // sub.d/PIC unchanged shows that the folder wasn't replaced. Only the decoding case expects a
  // "Can't create" line.
  const WindowsCase cases[] = {
      {"a folder as output",
       {"PIC", "sub.d"},
       "Decoding PIC.MAP into sub.d\nGrid width: 8, heigth: 2\nCan't create sub.d\n\nNot "
       "sucessful\n",
       2,
       {{"sub.d/PIC", kPicMap}}},
      {"a folder as encode output",
       {"OLD", "sub.d", "/E"},
       "Encoding OLD.BIN into sub.d\nGrid width: 320, heigth: 0\n\nNot sucessful\n",
       2,
       {{"sub.d/PIC", kPicMap}}},
      {"a folder as palette file",
       {"PIC", "OUT", "/Psub.d"},
       "File sub.d not found\n\nNot sucessful\n",
       2,
       {{"OUT.BIN", std::nullopt}}},
  };
  for (const WindowsCase& c : cases) RunCase(c);
}

TEST(Windows, HiddenAndSystemFilesAreProtectedAndReplacedWhenAnsweredY) {
  const std::string dir = PrepareFolder();
  const std::wstring hidden = testsupport::PathFromUtf8(dir + "/HIDDEN.BIN").wstring();
  // Makes sure that PrepareFolder really hid the file; otherwise the cases below would only test a
  // plain one. This folder serves that check alone, as RunCase prepares its own.
  ASSERT_NE(GetFileAttributesW(hidden.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  const WindowsCase cases[] = {
      {"declined",
       {"PIC", "HIDDEN"},
       "",
       2,
       {{"HIDDEN.BIN", kOld}},
       "n",
       "File HIDDEN.BIN exists; Overwrite ? (Y/N): N\n"},
      {"answered y through a pipe",
       {"PIC", "HIDDEN"},
       Decoded("PIC.MAP", "HIDDEN.BIN"),
       0,
       {{"HIDDEN.BIN", kPicPixels}},
       "y",
       "File HIDDEN.BIN exists; Overwrite ? (Y/N): Y\n"},
  };
  for (const WindowsCase& c : cases) RunCase(c);
}

// A replaced file keeps its hidden and system attributes, a file of two names is written
// into (both names show the new contents), and no temporary file is left beside them.
TEST(Windows, ReplacementKeepsAttributesAndHardLinks) {
  const std::string dir = PrepareFolder();
  const std::wstring hidden = testsupport::PathFromUtf8(dir + "/HIDDEN.BIN").wstring();
  const std::wstring twin = testsupport::PathFromUtf8(dir + "/TWIN.BIN").wstring();
  const std::wstring old = testsupport::PathFromUtf8(dir + "/OLD.BIN").wstring();
  ASSERT_NE(CreateHardLinkW(twin.c_str(), old.c_str(), nullptr), 0);
  for (const std::string name : {"HIDDEN", "OLD"}) {
    const auto run = testsupport::RunMap({"PIC", name}, dir, "y");
    EXPECT_EQ(run.out, testsupport::TitleBox() + Decoded("PIC.MAP", name + ".BIN")) << name;
    EXPECT_EQ(run.status, 0) << name;
  }
  EXPECT_EQ(GetFileAttributesW(hidden.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  for (const char* name : {"/HIDDEN.BIN", "/OLD.BIN", "/TWIN.BIN"}) {
    EXPECT_EQ(testsupport::ReadFile(dir + name), kPicPixels) << name;
  }
  for (const auto& entry : std::filesystem::directory_iterator(testsupport::PathFromUtf8(dir))) {
    EXPECT_EQ(entry.path().filename().wstring().find(L".part-"), std::wstring::npos);
  }
}

// NUL gives end of file at once, and with no answer to read the program is expected to take N,
// print it and leave OLD.BIN as it was.
TEST(Windows, NulAsStandardInputAnswersN) {
  const WindowsCase c = {"NUL as standard input",
                         {"PIC", "OLD"},
                         "",
                         2,
                         {{"OLD.BIN", kOld}},
                         "",
                         "File OLD.BIN exists; Overwrite ? (Y/N): N\n"};
  const std::string dir = PrepareFolder();
  Check(c, dir, testsupport::RunMapWithInputFile(c.args, dir, "NUL"));
}

// TRUE means the event is handled, so the default handler, which would end this test program,
// isn't reached.
BOOL WINAPI CarryOn(DWORD /*event*/) {
  return TRUE;
}

// Runs map.exe on the console of this test, without pipes, and returns its exit status.
// With interrupt, it is to wait at the question, in single-key mode, until Ctrl-C is typed
// into the console (windows_console_test.py types it once the question shows).
DWORD RunMapOnConsole(const std::vector<std::string>& args, const std::string& dir,
                      bool interrupt) {
  // The arguments are joined by spaces without quotes, so one that holds a space would be split in
  // two. The callers pass plain names only.
  std::wstring line = L"map.exe";
  for (const std::string& arg : args) line += L" " + testsupport::PathFromUtf8(arg).wstring();
  // Made absolute against the current folder of the test, because the child starts in another one.
  const std::wstring program =
      std::filesystem::absolute(testsupport::PathFromUtf8(MAP_EXECUTABLE)).wstring();
  const std::wstring folder = testsupport::PathFromUtf8(dir).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No pipes and no handles to inherit: the child is attached to the same console, which is what
  // lets the loop below watch its input mode.
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     folder.c_str(), &startup, &process) == 0) {
    ADD_FAILURE() << "CreateProcessW failed";
    return 255;
  }
  if (interrupt) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    // Starts with the flag set so that the loop is entered and the mode is read at least once.
    DWORD mode = ENABLE_LINE_INPUT;
    // The input mode belongs to the console, not to one process, so the child's switch to single
    // keys shows here as line input going off. It gets 400 * 50 ms = 20 seconds for that.
    for (int i = 0; i < 400 && (mode & ENABLE_LINE_INPUT) != 0; ++i) {
      Sleep(50);
      GetConsoleMode(input, &mode);
    }
    EXPECT_EQ(mode & ENABLE_LINE_INPUT, 0u) << "map.exe did not wait at the question";
  }
  // A child that hangs is ended after 30 seconds with 255, a status that none of the runs expects.
  if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 255);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD status = 255;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

// On a console (windows_console_test.py runs this on wine's): map.exe puts the output code
// page and the input mode back at the end of a run, and after Ctrl-C at the question.
TEST(WindowsConsole, CodePageAndInputModeArePutBack) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode_before = 0;
  // GetConsoleMode fails on a pipe or a file, which is how a missing console is noticed.
  if (GetConsoleMode(input, &mode_before) == 0) {
    GTEST_SKIP() << "standard input is no console; windows_console_test.py runs this on one";
  }
  const UINT code_page_before = GetConsoleOutputCP();
  // A known code page to start from: after each run the test expects 437 again, whatever the
  // console had before.
  ASSERT_NE(SetConsoleOutputCP(437), 0);
  // Ctrl-C goes to every program on the console: this one carries on. (A handler, not
  // SetConsoleCtrlHandler(nullptr, TRUE), whose ignoring of Ctrl-C map.exe would inherit.)
  SetConsoleCtrlHandler(CarryOn, TRUE);
  const std::string dir = PrepareFolder();
  struct Run {
    const char* name;
    std::vector<std::string> args;
    bool interrupt;
    DWORD status;
  };
  // NEW doesn't exist in the folder, so the first run has nothing to ask about. OLD completes to
  // OLD.BIN, which does exist, so the second stops at the question, where Ctrl-C must end it with
  // status 130.
  const Run runs[] = {
      {"a run to its end", {"PIC", "NEW"}, false, 0},
      {"Ctrl-C at the question", {"PIC", "OLD"}, true, 130},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(RunMapOnConsole(r.args, dir, r.interrupt), r.status);
    EXPECT_EQ(GetConsoleOutputCP(), 437u);
    // Starts at 0 so that a failed GetConsoleMode isn't taken for a mode that was put back, unless
    // that mode was 0 itself.
    DWORD mode = 0;
    GetConsoleMode(input, &mode);
    EXPECT_EQ(mode, mode_before);
  }
  // An interrupted question must count as no permission: the old contents are still there.
  EXPECT_EQ(testsupport::ReadFile(dir + "/OLD.BIN"), kOld);
  // The handler and the code page outlast this test, so both are put back for whatever runs next
  // in this process or on this console.
  SetConsoleCtrlHandler(CarryOn, FALSE);
  SetConsoleOutputCP(code_page_before);
}

}  // namespace

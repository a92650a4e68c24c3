// Scratch folders and runs of the executable on Windows: CreateProcessW with pipes, the
// arguments quoted as the C runtime of the child splits them again.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace testsupport {

namespace {

// The first call, with no buffer, only measures; the second fills a string of that size. The byte
// count is passed, so no terminator is counted in. Empty text returns early because
// MultiByteToWideChar treats a length of 0 as an error.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                       nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

// A static inside the function, so the list exists from its first use on, whichever test asks
// first.
std::vector<std::string>& ScratchDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

void RemoveScratchDirs() {
  for (const auto& dir : ScratchDirs()) {
    // With an error_code a folder that can't be removed is passed over. A filesystem_error thrown
    // here would leave an exit handler and end the process through std::terminate.
    std::error_code ignored;
    std::filesystem::remove_all(PathFromUtf8(dir), ignored);
  }
}

// One argument as the C runtime reads it back: in quotes, with backslashes doubled where
// they stand before a quote.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  line += L'"';
  // Backslashes are held back until the next character shows what they mean. Before an ordinary
  // character they go out unchanged, so a\b stays a\b.
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Each held backslash is doubled and one more escapes the quote itself: one backslash before a
    // quote gives 1 * 2 + 1 = 3, which the child reads back as one backslash and a quote.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring ExecutablePath(const std::string& program) {
  const std::wstring given = Wide(program);
  wchar_t full[MAX_PATH * 4];
  // A relative path is resolved against the current folder of the test, not the folder the child
  // will run in. On success the result is the length without the terminator; if the buffer is too
  // small it is the size needed, hence the check for size >= the buffer.
  const DWORD size = GetFullPathNameW(given.c_str(), MAX_PATH * 4, full, nullptr);
  if (size == 0 || size >= MAX_PATH * 4) throw std::runtime_error("no path to the executable");
  return std::wstring(full, size);
}

void ReadAll(HANDLE pipe, std::string& into) {
  char buffer[4096];
  DWORD got = 0;
  // ReadFile fails once the last write handle of the pipe is closed and the pipe is empty, which
  // is the normal end of this loop. RunWithInput therefore closes its own write ends before it
  // waits for the readers.
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
    into.append(buffer, got);
  }
}

void WriteAll(HANDLE pipe, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD put = 0;
    // One call may take only part of the data, so done moves on by what was really written. A
    // failed write ends the loop and isn't reported.
    if (::WriteFile(pipe, data.data() + done, static_cast<DWORD>(data.size() - done), &put,
                  nullptr) == 0) {
      break;
    }
    done += put;
  }
}

// A pipe whose one end the child inherits.
void MakePipe(HANDLE& read_end, HANDLE& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (CreatePipe(&read_end, &write_end, &inherit, 0) == 0) throw std::runtime_error("pipe");
  // Both ends are created inheritable, and the parent's end is taken back here. A child that
  // inherited the write end of its own input would never see that input end.
  SetHandleInformation(child_reads ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
}

// Both output streams into one file, as "> file 2>&1" sends them.
HANDLE OpenSharedOutput(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The one handle serves as both stdout and stderr, so the streams share a file position and
  // follow one another instead of overwriting each other. CREATE_ALWAYS empties a file left from
  // before.
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path);
  return file;
}

// child_input stays the caller's to close, while input_pipe is closed here after the data is
// written. stdin_data is read only when input_pipe is given. With an output_file, out and err of
// the result stay empty.
RunOutput RunWithInput(const std::string& program_path, const std::vector<std::string>& args,
                       const std::string& cwd, HANDLE child_input,
                       const std::string* stdin_data, HANDLE input_pipe,
                       const std::string& output_file = "") {
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read = nullptr;
  HANDLE err_write = nullptr;
  if (output_file.empty()) {
    MakePipe(out_read, out_write, false);
    MakePipe(err_read, err_write, false);
  } else {
    out_write = OpenSharedOutput(output_file);
    err_write = out_write;
  }

  const std::wstring program = ExecutablePath(program_path);
  std::wstring line;
  AppendQuoted(line, program);
  for (const auto& arg : args) {
    line += L' ';
    AppendQuoted(line, Wide(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_input;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const std::wstring folder = Wide(cwd);
  // CreateProcessW may change the command line in place, so it gets the writable buffer of line.
  // Inheritance has to be TRUE for the standard handles in startup to reach the child.
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, folder.c_str(), &startup, &process);
  // The child has its own copies by now. If these stayed open, ReadAll would wait for an end of
  // output that never comes.
  CloseHandle(out_write);
  if (err_write != out_write) CloseHandle(err_write);
  if (started == 0) {
    if (out_read != nullptr) CloseHandle(out_read);
    if (err_read != nullptr) CloseHandle(err_read);
    throw std::runtime_error("CreateProcessW failed");
  }
  RunOutput result;
  std::thread out_reader;
  std::thread err_reader;
  // The readers start before any input is written. Otherwise a child blocked on a full output pipe
  // and a parent blocked on a full input pipe could wait for each other for ever.
  if (out_read != nullptr) {
    out_reader = std::thread(ReadAll, out_read, std::ref(result.out));
    err_reader = std::thread(ReadAll, err_read, std::ref(result.err));
  }
  if (input_pipe != nullptr) {
    WriteAll(input_pipe, *stdin_data);
    // Closing the write end is what gives the child end of file after the data.
    CloseHandle(input_pipe);
  }
  // A child still running after 30 seconds is ended with status 255. TerminateProcess doesn't
  // wait, hence the second wait.
  if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 255);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  // The threads write into result, so both must be done before it is returned. With an output file
  // they were never started and aren't joinable.
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  result.status = static_cast<int>(status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (out_read != nullptr) CloseHandle(out_read);
  if (err_read != nullptr) CloseHandle(err_read);
  return result;
}

}  // namespace

std::string MakeScratchDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD size = GetTempPathW(MAX_PATH + 1, base);
  if (size == 0 || size > MAX_PATH) throw std::runtime_error("no temporary folder");
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The process id keeps test programs running side by side apart, the counter the folders of
    // one program, as in map-test-1234-1. If the name is already taken, the next count is tried.
    // The path from GetTempPathW ends in a backslash.
    const std::wstring dir = std::wstring(base, size) + L"map-test-" +
                             std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(++counter);
    if (CreateDirectoryW(dir.c_str(), nullptr) != 0) {
      // Registered once, with the first folder. The call to ScratchDirs() comes first and builds
      // the list, so at exit the handler runs before the list is destroyed.
      if (ScratchDirs().empty()) std::atexit(RemoveScratchDirs);
      ScratchDirs().push_back(Utf8(dir));
      return ScratchDirs().back();
    }
  }
  throw std::runtime_error("CreateDirectoryW failed");
}

std::optional<std::string> FullDevice() {
  const char* device = std::getenv("MAP_TEST_FULL_DEVICE");
  if (device == nullptr || *device == '\0') return std::nullopt;
  return std::string(device);
}

RunOutput RunMap(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& stdin_data, const RunOptions& options) {
  return RunProgram(MAP_EXECUTABLE, args, cwd, stdin_data, options);
}

RunOutput RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::string& stdin_data,
                     const RunOptions& options) {
  // A negative limit means none was asked for. A real one is refused, so that a test can't pass
  // without the limit it relies on.
  if (options.file_size_limit >= 0 || options.address_space_limit >= 0) {
    throw std::invalid_argument("no file-size or address-space limit on Windows");
  }
  if (options.stdin_closed) {
    // No standard input handle at all: the child's descriptor 0 is not open.
    return RunWithInput(program, args, cwd, nullptr, nullptr, nullptr, options.output_file);
  }
  HANDLE in_read = nullptr;
  HANDLE in_write = nullptr;
  MakePipe(in_read, in_write, true);
  // With nothing to send, the write end is closed before the child starts: it reads end of file at
  // once, and RunWithInput gets no pipe to write to.
  if (stdin_data.empty()) {
    CloseHandle(in_write);
    in_write = nullptr;
  }
  RunOutput result;
  try {
    result = RunWithInput(program, args, cwd, in_read, &stdin_data, in_write,
                          options.output_file);
  } catch (...) {
    CloseHandle(in_read);
    throw;
  }
  CloseHandle(in_read);
  return result;
}

RunOutput RunMapWithInputFile(const std::vector<std::string>& args, const std::string& cwd,
                              const std::string& input_name) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The handle is inheritable so that the child can read from it directly. The name is resolved by
  // the test itself, not in cwd, and may be a device such as NUL.
  const HANDLE input = CreateFileW(Wide(input_name).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (input == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + input_name);
  RunOutput result;
  try {
    result = RunWithInput(MAP_EXECUTABLE, args, cwd, input, nullptr, nullptr);
  } catch (...) {
    CloseHandle(input);
    throw;
  }
  CloseHandle(input);
  return result;
}

}  // namespace testsupport

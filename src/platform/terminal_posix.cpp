#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/terminal.h"

namespace mapdriver {

namespace {

constexpr int kSignalsThatEndTheRun[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kNoByte = -1;

// The settings to put back from a signal handler; a signal handler can reach nothing else.
termios g_saved_settings;
volatile sig_atomic_t g_settings_saved = 0;
// Set by the stop handler once the program has been continued.
volatile sig_atomic_t g_resumed = 0;

void RestoreSettings() {
  if (g_settings_saved != 0) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_settings);
}

bool EnterSingleKeyMode() {
  termios single_key = g_saved_settings;
  single_key.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;
  return tcsetattr(STDIN_FILENO, TCSAFLUSH, &single_key) == 0;
}

void RestoreAndResignal(int signal_number) {
  RestoreSettings();
  g_settings_saved = 0;
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void StopWithTerminalRestored(int signal_number);

// Without SA_RESTART, so that the wait for a key ends when the program is continued.
void CatchStop() {
  struct sigaction action {};
  action.sa_handler = StopWithTerminalRestored;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTSTP, &action, nullptr);
}

// Ctrl-Z: the terminal goes back to the shell's settings while the program is stopped.
void StopWithTerminalRestored(int /*signal_number*/) {
  const int saved_errno = errno;
  RestoreSettings();
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // the program stops here until it is continued
  // cppcheck-suppress unreachableCode ; raise returns once the program is continued
  CatchStop();
  g_resumed = 1;
  errno = saved_errno;
}

// Reads one byte; timeout_tenths 0 waits for it. Returns -1 when none came.
int ReadByte(int timeout_tenths) {
  if (timeout_tenths > 0) {
    termios settings{};
    tcgetattr(STDIN_FILENO, &settings);
    termios waiting = settings;
    waiting.c_cc[VMIN] = 0;
    waiting.c_cc[VTIME] = static_cast<cc_t>(timeout_tenths);
    tcsetattr(STDIN_FILENO, TCSANOW, &waiting);
    unsigned char byte = 0;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    return got == 1 ? byte : kNoByte;
  }
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) {
      if (g_resumed != 0) return kResumedKey;
      continue;
    }
    return kNoByte;
  }
}

// After ESC: "[" parameters and a final byte, or "O" and one byte, are cursor and function
// keys; ESC with another key is Alt and that key; ESC alone is the Escape key.
int ReadEscapeSequence(KeyInput& input) {
  const int second = ReadByte(1);
  if (second < 0) return kEscapeKey;
  if (second == 0x1B) {
    // Two Escape presses in quick succession: the second one starts a key of its own.
    input.held_byte = second;
    return kEscapeKey;
  }
  if (second == '[') {
    for (int i = 0; i < 16; ++i) {
      const int byte = ReadByte(1);
      if (byte < 0 || (byte >= 0x40 && byte <= 0x7E)) break;
    }
    return kNoCharacterKey + '[';
  }
  if (second == 'O') {
    (void)ReadByte(1);
    return kNoCharacterKey + 'O';
  }
  return kNoCharacterKey + 0x80 + (second & 0x7F);
}

}  // namespace

void BeginConsoleSession(ConsoleSession& /*session*/) {}

void EndConsoleSession(ConsoleSession& /*session*/) {
  std::fflush(stdout);
  std::fflush(stderr);
}

void OpenKeyInput(KeyInput& input) {
  input.is_terminal = isatty(STDIN_FILENO) != 0;
  if (!input.is_terminal || tcgetattr(STDIN_FILENO, &g_saved_settings) != 0) return;
  g_settings_saved = 1;
  g_resumed = 0;
  for (int signal_number : kSignalsThatEndTheRun) signal(signal_number, RestoreAndResignal);
  CatchStop();
  // When the terminal refuses single-key mode, keys still come, a line at a time.
  (void)EnterSingleKeyMode();
}

// cppcheck-suppress constParameter ; the same signature as the Windows form
void CloseKeyInput(KeyInput& input) {
  if (!input.is_terminal) return;
  RestoreSettings();
  g_settings_saved = 0;
  for (int signal_number : kSignalsThatEndTheRun) signal(signal_number, SIG_DFL);
  signal(SIGTSTP, SIG_DFL);
}

int ReadKey(KeyInput& input) {
  if (g_resumed != 0) {
    g_resumed = 0;
    (void)EnterSingleKeyMode();
    return kResumedKey;
  }
  int byte = input.held_byte;
  input.held_byte = kNoByte;
  if (byte == kNoByte) byte = ReadByte(0);
  if (byte == kResumedKey) return ReadKey(input);
  if (byte < 0) return 'N';
  if (!input.is_terminal) return byte == 0 ? kNoCharacterKey : byte;
  if (byte == 0x1B) return ReadEscapeSequence(input);
  return byte == 0 ? kNoCharacterKey : byte;
}

}  // namespace mapdriver

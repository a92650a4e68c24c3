#include "driver/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace mapdriver {

namespace {

constexpr int kSignalsThatEndTheRun[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The settings to put back from a signal handler; a signal handler can reach nothing else.
termios g_saved_settings;
volatile sig_atomic_t g_settings_saved = 0;

void RestoreSettings() {
  if (g_settings_saved != 0) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_settings);
}

void RestoreAndResignal(int signal_number) {
  RestoreSettings();
  g_settings_saved = 0;
  signal(signal_number, SIG_DFL);
  raise(signal_number);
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
    return got == 1 ? byte : -1;
  }
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return -1;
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

void OpenKeyInput(KeyInput& input) {
  input.is_terminal = isatty(STDIN_FILENO) != 0;
  if (!input.is_terminal || tcgetattr(STDIN_FILENO, &g_saved_settings) != 0) return;
  g_settings_saved = 1;
  for (int signal_number : kSignalsThatEndTheRun) signal(signal_number, RestoreAndResignal);
  termios single_key = g_saved_settings;
  single_key.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;
  // When the terminal refuses single-key mode, keys still come, a line at a time.
  (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &single_key);
}

void CloseKeyInput(KeyInput& input) {
  if (!input.is_terminal) return;
  RestoreSettings();
  g_settings_saved = 0;
  for (int signal_number : kSignalsThatEndTheRun) signal(signal_number, SIG_DFL);
}

int ReadKey(KeyInput& input) {
  int byte = input.held_byte;
  input.held_byte = -1;
  if (byte < 0) byte = ReadByte(0);
  if (byte < 0) return 'N';
  if (!input.is_terminal) return byte == 0 ? kNoCharacterKey : byte;
  if (byte == 0x1B) return ReadEscapeSequence(input);
  return byte == 0 ? kNoCharacterKey : byte;
}

}  // namespace mapdriver

// The console on Windows. Standard streams are binary, so every byte printed is the same as
// on POSIX; a console shows UTF-8 for the run. A key is read with ReadConsoleInputW when
// standard input is a console, byte by byte otherwise (_getch is of no use there: on a pipe
// or NUL it returns at once, again and again).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/terminal.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif

namespace mapdriver {

namespace {

constexpr int kInterruptStatus = 130;  // as a shell reports a run ended by SIGINT

// What the console control handler puts back; it runs on a thread of its own and can reach
// nothing else.
struct ConsoleRestore {
  HANDLE input = nullptr;
  DWORD input_mode = 0;
  volatile LONG input_mode_saved = 0;
  UINT output_code_page = 0;
  volatile LONG code_page_saved = 0;
};
ConsoleRestore g_restore;

void RestoreInputMode() {
  if (InterlockedExchange(&g_restore.input_mode_saved, 0) != 0) {
    SetConsoleMode(g_restore.input, g_restore.input_mode);
  }
}

void RestoreCodePage() {
  if (InterlockedExchange(&g_restore.code_page_saved, 0) != 0) {
    SetConsoleOutputCP(g_restore.output_code_page);
  }
}

BOOL WINAPI EndRunOnInterrupt(DWORD event) {
  RestoreInputMode();
  RestoreCodePage();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ExitProcess(kInterruptStatus);
  return FALSE;
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

int ReadConsoleKey(HANDLE input) {
  for (;;) {
    INPUT_RECORD record{};
    DWORD got = 0;
    if (ReadConsoleInputW(input, &record, 1, &got) == 0) return 'N';
    if (got != 1 || record.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (key.bKeyDown == 0) continue;
    const unsigned character = key.uChar.UnicodeChar;
    const DWORD state = key.dwControlKeyState;
    const bool alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
    const bool ctrl = (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
    // Escape comes with the character 27 on a console, and with none under some emulations.
    if (key.wVirtualKeyCode == VK_ESCAPE) return kEscapeKey;
    // Cursor, function and lone modifier keys have no character.
    if (character == 0) return kNoCharacterKey + 0x100 + key.wVirtualKeyCode;
    // Alt and a key, unless it is AltGr (Ctrl and Alt together), which types a character.
    if (alt && !ctrl) return kNoCharacterKey + 0x80 + (character & 0x7F);
    // Beyond one byte: no answer of the question, so a key without a code of its own.
    if (character > 0xFF) return kNoCharacterKey;
    return static_cast<int>(character);
  }
}

int ReadInputByte(HANDLE input) {
  unsigned char byte = 0;
  DWORD got = 0;
  if (ReadFile(input, &byte, 1, &got, nullptr) == 0 || got != 1) return 'N';
  return byte == 0 ? kNoCharacterKey : byte;
}

}  // namespace

void BeginConsoleSession(ConsoleSession& session) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Whole texts in one write: the C runtime writes an unbuffered stream byte by byte, and a
  // console shows the bytes of a UTF-8 character written apart as three wrong ones. Every
  // text on standard error is flushed at once, and standard output before the question.
  std::setvbuf(stdout, nullptr, _IOFBF, 4096);
  std::setvbuf(stderr, nullptr, _IOFBF, 1024);
  session.code_page_changed = false;
  if (IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) || IsConsole(GetStdHandle(STD_ERROR_HANDLE))) {
    session.saved_code_page = GetConsoleOutputCP();
    g_restore.output_code_page = session.saved_code_page;
    session.code_page_changed = SetConsoleOutputCP(CP_UTF8) != 0;
    if (session.code_page_changed) InterlockedExchange(&g_restore.code_page_saved, 1);
  }
  SetConsoleCtrlHandler(EndRunOnInterrupt, TRUE);
}

void EndConsoleSession(ConsoleSession& session) {
  std::fflush(stdout);
  std::fflush(stderr);
  SetConsoleCtrlHandler(EndRunOnInterrupt, FALSE);
  RestoreCodePage();
  session.code_page_changed = false;
}

void OpenKeyInput(KeyInput& input) {
  const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode, not _isatty: _isatty also holds for NUL.
  input.is_terminal = GetConsoleMode(handle, &mode) != 0;
  if (!input.is_terminal) return;
  g_restore.input = handle;
  g_restore.input_mode = mode;
  InterlockedExchange(&g_restore.input_mode_saved, 1);
  // Ctrl-C stays a signal (ENABLE_PROCESSED_INPUT); keys come one at a time, unechoed, and
  // cursor keys as keys rather than escape sequences.
  const DWORD single_key =
      (mode | ENABLE_PROCESSED_INPUT) &
      ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT);
  // When the console refuses single-key mode, keys still come, a line at a time.
  (void)SetConsoleMode(handle, single_key);
  // Keys typed before the question do not answer it.
  FlushConsoleInputBuffer(handle);
}

void CloseKeyInput(KeyInput& input) {
  if (!input.is_terminal) return;
  RestoreInputMode();
}

int ReadKey(KeyInput& input) {
  const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  return input.is_terminal ? ReadConsoleKey(handle) : ReadInputByte(handle);
}

}  // namespace mapdriver

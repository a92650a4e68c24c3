// The console and the keyboard: terminal_posix.cpp (termios and signals) and
// terminal_windows.cpp (the console API). One key at a time, no echo, no line waiting.
#pragma once

namespace mapdriver {

// Keys without a character code come back as kNoCharacterKey plus a code of their own.
inline constexpr int kNoCharacterKey = 256;
inline constexpr int kEscapeKey = kNoCharacterKey + 1;
// Not a key: the program was stopped at the question (Ctrl-Z) and has been continued, with
// single-key mode back on; the question is to be shown again.
inline constexpr int kResumedKey = -2;

// What the run changed on the console, to be put back at its end (on Windows the output
// code page, set to UTF-8 for the run).
struct ConsoleSession {
  bool code_page_changed = false;
  unsigned saved_code_page = 0;
};

// Standard input, output and error as bytes; on a Windows console UTF-8 output, and an
// interrupt (Ctrl-C, Ctrl-Break) that puts the console back and ends the run with status
// 130. EndConsoleSession flushes both output streams and puts the console back.
void BeginConsoleSession(ConsoleSession& session);
void EndConsoleSession(ConsoleSession& session);

// While a KeyInput is open on a terminal, standard input is in single-key mode without
// echo; closing it (or an interrupt, termination or stop signal) puts the terminal back.
struct KeyInput {
  bool is_terminal = false;
  int held_byte = -1;  // an ESC read while looking for the rest of an escape sequence
};

void OpenKeyInput(KeyInput& input);
void CloseKeyInput(KeyInput& input);

// The next key: its character code (1..255), or kNoCharacterKey plus a code for cursor,
// function, Alt and Escape keys, or kResumedKey. When standard input is not a terminal
// each byte is a key, and the end of the input (or a read error) answers 'N'.
int ReadKey(KeyInput& input);

}  // namespace mapdriver

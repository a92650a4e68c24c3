// The keyboard, reached through termios: one key at a time, no echo, no line waiting.
#pragma once

namespace mapdriver {

// Keys without a character code come back as kNoCharacterKey plus a code of their own.
inline constexpr int kNoCharacterKey = 256;
inline constexpr int kEscapeKey = kNoCharacterKey + 1;

// While a KeyInput is open on a terminal, standard input is in single-key mode without
// echo; closing it (or an interrupt or termination signal) puts the terminal back.
struct KeyInput {
  bool is_terminal = false;
  int held_byte = -1;  // an ESC read while looking for the rest of an escape sequence
};

void OpenKeyInput(KeyInput& input);
void CloseKeyInput(KeyInput& input);

// The next key: its character code (1..255), or kNoCharacterKey plus a code for cursor,
// function, Alt and Escape keys. When standard input is not a terminal each byte is a key,
// and the end of the input (or a read error) answers 'N'.
int ReadKey(KeyInput& input);

}  // namespace mapdriver

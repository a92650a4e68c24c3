/*
 * Prints the fixed texts on standard output and holds the overwrite dialogue on standard error,
 * where it stays visible when standard output is redirected. AskYesNo flushes standard output and
 * shows the question. It then takes keys one at a time, between OpenKeyInput and CloseKeyInput,
 * until an accepted letter arrives.
 */
#include "driver/console.h"

#include <cstdio>

#include "platform/terminal.h"

namespace mapdriver {

namespace {

// The frame is drawn with box-drawing characters in UTF-8.
constexpr char kTitleBox[] =
    "\n"
    "\t\t\u2554\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2557\n"
    "\t\t\u2551 VORLANTHESIA DECODER/ENCODER  Beta 1 \u2551\n"
    "\t\t\u2551     MAP pictures in, and back again  \u2551\n"
    "\t\t\u255A\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u255D\n";

// Keep this text in step with the switches in ApplySwitch and the defaults in Settings.
constexpr char kUsage[] =
    "Syntax: MAP fromFile toFile [/D|/E] [/T|/B|/I] [/Ppalettefile] [/Wnn]\n"
    " where  fromFile:  input file\n"
    "          toFile:  output file\n"
    "              /D:  Decode from .MAP  [optional: it is the default]\n"
    "              /E:  Encode to .MAP    [optional; default: decode from .MAP]\n"
    "   /Ppalettefile:  palette file name [optional]\n"
    "            /Wnn:  Grid width        [optional; no default]\n"
    " only for DECODING: decode to\n"
    "              /T:  Text file         [optional; default: binary image]\n"
    "              /B:  Windows .BMP file [optional; default: binary image]\n"
    "              /I:  Binary image      [optional; it is the default]\n"
    "\n";

}  // namespace

void PrintTitleBox() {
  std::fputs(kTitleBox, stdout);
}

void PrintUsage() {
  std::fputs(kUsage, stdout);
}

namespace {

// The question is itself the format, so a literal percent sign in it must be doubled. The path is
// an argument, and percent signs in it print unchanged.
void ShowQuestion(const char* question, const char* path) {
  std::fprintf(stderr, question, path);
  std::fflush(stderr);
}

}  // namespace

char AskYesNo(const char* question, const char* path) {
  // Everything printed so far stands before the question.
  std::fflush(stdout);
  ShowQuestion(question, path);
  KeyInput input;
  OpenKeyInput(input);
  char answer = 0;
  // The loop has no other way out, so CloseKeyInput below runs whenever it ends. A key outside the
  // four letters leaves answer at 0.
  while (answer == 0) {
    const int key = ReadKey(input);
    // This key is no answer: the question is printed again and the wait goes on.
    if (key == kResumedKey) ShowQuestion(question, path);
    if (key == 'Y' || key == 'y') answer = 'Y';
    if (key == 'N' || key == 'n') answer = 'N';
  }
  CloseKeyInput(input);
  std::fprintf(stderr, " %c\n", answer);
  std::fflush(stderr);
  return answer;
}

}  // namespace mapdriver

// The console texts of a run: the title box, the usage text and the overwrite question.
#pragma once

namespace mapdriver {

void PrintTitleBox();
void PrintUsage();

// Asks question (a format with one %s, for path) on the standard error stream and waits
// for Y, y, N or n; other keys are ignored. Echoes " Y" or " N" and returns 'Y' or 'N'.
char AskYesNo(const char* question, const char* path);

}  // namespace mapdriver

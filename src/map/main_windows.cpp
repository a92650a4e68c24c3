// The map program on Windows: the command line arrives as UTF-16 (wmain) and is handed to
// the run as UTF-8, the form in which the program holds every name.
#include "driver/run.h"
#include "platform/terminal.h"
#include "platform/wide_text.h"

int wmain(int argc, wchar_t** argv) {
  mapkit::Utf8Arguments arguments(argc, argv);

  mapdriver::ConsoleSession session;
  mapdriver::BeginConsoleSession(session);
  const int status = mapdriver::RunMain(argc, arguments.pointers.data());
  mapdriver::EndConsoleSession(session);
  return status;
}

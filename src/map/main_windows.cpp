// The map program on Windows: the command line arrives as UTF-16 (wmain) and is handed to
// the run as UTF-8.
#include "driver/run.h"
#include "platform/arguments.h"
#include "platform/terminal.h"

int wmain(int argc, wchar_t** argv) {
  mapdriver::Utf8Arguments arguments;
  mapdriver::ArgumentsFromWide(argc, argv, arguments);
  mapdriver::ConsoleSession session;
  mapdriver::BeginConsoleSession(session);
  const int status = mapdriver::RunMain(argc, arguments.argv.data());
  mapdriver::EndConsoleSession(session);
  return status;
}

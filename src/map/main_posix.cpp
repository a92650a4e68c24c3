// The map program on POSIX: the arguments are already bytes, as the run takes them.
#include "driver/run.h"
#include "platform/terminal.h"

int main(int argc, char** argv) {
  mapdriver::ConsoleSession session;
  mapdriver::BeginConsoleSession(session);
  const int status = mapdriver::RunMain(argc, argv);
  mapdriver::EndConsoleSession(session);
  return status;
}

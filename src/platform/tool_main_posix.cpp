// Process start of a PNG tool on POSIX: the command line as it comes.
#include "platform/tool_main.h"

int main(int argc, char** argv) {
  return ToolMain(argc, argv);
}

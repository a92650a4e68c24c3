// Process start of a PNG tool on Windows: the command line arrives as UTF-16 (wmain), with
// its wildcards expanded by the C runtime, and is handed on as UTF-8.
#include "platform/tool_main.h"
#include "platform/wide_text.h"

int wmain(int argc, wchar_t** argv) {
  mapkit::Utf8Arguments arguments(argc, argv);
  return ToolMain(argc, arguments.pointers.data());
}

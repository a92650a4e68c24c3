// Process start of the PNG tools: main on POSIX, wmain on Windows (tool_main_*.cpp), which
// hands the command line to ToolMain as UTF-8, the form in which every name is held.
#pragma once

// Defined by each tool: its run over the command line, returning the exit status.
int ToolMain(int argc, char** argv);

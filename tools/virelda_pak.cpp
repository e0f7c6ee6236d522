// virelda-pak: the archive tool (see tools/pak/archive_tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/pak/archive_tool.h"

// Passes every argument after the program name to RunArchiveTool, flushes standard output, and
// returns the tool's exit status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = tools::RunArchiveTool(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}

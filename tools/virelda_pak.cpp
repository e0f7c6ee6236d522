// virelda-pak: the archive tool (see storage/archive_tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "storage/archive_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = storage::RunArchiveTool(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}

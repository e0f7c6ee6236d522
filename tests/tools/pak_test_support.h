// Runs the built virelda-pak in a temporary folder and captures what it says.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/storage/format_test_support.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

namespace pak_test {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q.push_back(c);
  }
  return q + "'";
}

inline Result RunPak(const TempDir& scratch, const std::vector<std::string>& args) {
  std::string command = Quote(std::string(VIRELDA_BIN_DIR) + "/virelda-pak");
  for (const std::string& a : args) command += " " + Quote(a);
  command += " >" + Quote(scratch / "pak.out") + " 2>" + Quote(scratch / "pak.err");
  const int raw = std::system(command.c_str());
  Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = format_test::Slurp(scratch / "pak.out");
  r.err = format_test::Slurp(scratch / "pak.err");
  return r;
}

}  // namespace pak_test

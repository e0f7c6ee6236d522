// The checking run: compares the installed files with the server's check lists and asks for the
// entries of every file that fails.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "patch/scan_run.h"

namespace patch {

class CheckingRun : public ScanRun {
 public:
  using ScanRun::ScanRun;
  // The worker's procedure: ends in STATE_CHECK_DONE or STATE_ERROR; lets nothing out.
  void Run();
  // Compares the progress model's check lines against the installed files; appends the names
  // that fail to `failed` (emptied when cancelled).
  void CompareCheckList(std::set<std::string>& seen, std::vector<std::string>& failed);

 private:
  enum class End { Done, Stopped, NoConnection, TooManyFailed };
  static ScannerError CheckingFailureCode(End end);
  End CheckForms();
};

}  // namespace patch

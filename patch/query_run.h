// The patch-info run: asks the patch server for the three name forms and the corrupted files,
// and checks what it offers against the signed release statements when a key is set.
#pragma once

#include "patch/scan_run.h"

namespace patch {

class QueryRun : public ScanRun {
 public:
  using ScanRun::ScanRun;
  // The worker's procedure: ends in STATE_QUERY_DONE or STATE_ERROR; lets nothing out.
  void Run();

 private:
  // How the run ended; each failure has its ScannerError (QueryFailureCode).
  enum class End { Done, Stopped, NoConnection, TooManyCorrupted, ReleaseCheckFailed };
  static ScannerError QueryFailureCode(End end);
  End QueryForms();
};

}  // namespace patch

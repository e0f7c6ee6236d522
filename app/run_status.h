// What a face may ask the controller about the current run, to decide when the terminal face is
// done and how to show progress. UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace app {

struct RunSnapshot {
  enum class Phase {
    Idle,       // nothing has run yet
    Busy,       // a run, or the step between two runs, is under way
    Completed,  // the last run completed and the status timer stopped
    Failed,     // the scanner is in its error state
  };
  Phase phase = Phase::Idle;
  int32_t state = 0;            // the scanner state
  int32_t errorCode = 0;        // the scanner error code
  int64_t downloadedBytes = 0;  // bytes of the run's download fetched so far
  int64_t totalBytes = 0;       // bytes of the run's download
  int32_t fileIndex = 0;
  int32_t fileCount = 0;
};

class RunStatus {
 public:
  virtual ~RunStatus() = default;
  virtual RunSnapshot Snapshot() const = 0;
  // Blocks until the scanner's state is other than seen.state or `limit` has passed, so that a
  // face acts on a finished step at once. A status that cannot tell just lets the time pass.
  virtual void WaitForChange(const RunSnapshot& seen, std::chrono::milliseconds limit) const {
    std::this_thread::sleep_for(limit);
  }
};

}  // namespace app

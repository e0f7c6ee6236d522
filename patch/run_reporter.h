// How a run tells the player of a failure that stops it: the launcher shows it in its error box,
// the runs themselves never open a box. Called on the run's worker thread.
#pragma once

#include "platform/status.h"

namespace patch {

class RunReporter {
 public:
  virtual ~RunReporter() = default;
  // A failure found before the run wrote anything (too little free disk space): the status
  // carries the error number and, as its context, the text the player reads.
  virtual void ShowFailure(const platform::Status& status) = 0;
  // A failure of the packed archive during a repacking run.
  virtual void ShowStorageError(const platform::Status& failure) = 0;
};

}  // namespace patch

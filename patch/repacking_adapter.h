// The repacking run: RepackingHost over a run's setup, handed to RepackingThread (or to
// RunRepacking of storage/repacking.h directly).
//
// Calls come from the repacking worker; every change of the figures goes through the run's
// progress model.
#pragma once

#include "patch/scan_run.h"
#include "storage/repacking.h"

namespace patch {

class RepackingRun : public storage::RepackingHost {
 public:
  explicit RepackingRun(RunSetup setup) : run_(std::move(setup)) {}

  bool IsRepackCancelled() override;
  void SetRepackState(int32_t state) override;
  void ClearRepackNames() override;
  void AppendRepackName(const std::string& name) override;
  void SetRepackIndex(int32_t index) override;
  void RepackLog(int level, const std::string& line) override;
  bool HasDownloadHandler() override;
  bool FinishRepacking(bool succeeded) override;
  // Handed to the run's reporter.
  void ReportRepackError(const platform::Status& failure) override;
  // The working directory must hold the live bytes plus kDiskSpaceMargin (CheckDiskSpace of
  // patch/disk_space.h: a shortfall is logged and shown to the player).
  bool HasRoomForRepacking(uint64_t liveBytes) override;

 private:
  ScanRun run_;
};

}  // namespace patch

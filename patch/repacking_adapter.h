// The scanner's side of a repacking run: RepackingHost over an UpdateScanner's fields.
//
// The controller hands `scanner.GetRepackingHost()` to RepackingThread; UpdateScanner::DoRepacking
// runs the storage layer's RunRepacking over the same host. Calls come from the repacking
// worker; the list changes take the scanner's list lock, the scalars are atomics.
#pragma once

#include "patch/update_scanner.h"
#include "storage/repacking.h"

namespace patch {

class ScannerRepackingHost : public storage::RepackingHost {
 public:
  explicit ScannerRepackingHost(UpdateScanner& scanner) : scanner_(scanner) {}

  bool IsRepackCancelled() override;
  void SetRepackState(int32_t state) override;
  void ClearRepackNames() override;
  void AppendRepackName(const std::string& name) override;
  void SetRepackIndex(int32_t index) override;
  void RepackLog(int level, const std::string& line) override;
  bool HasDownloadHandler() override;
  bool FinishRepacking(bool succeeded) override;
  // Handed to the scanner's reporter.
  void ReportRepackError(const platform::Status& failure) override;
  // The working directory must hold the live bytes plus kDiskSpaceMargin (CheckDiskSpace of
  // patch/disk_space.h: a shortfall is logged and shown to the player).
  bool HasRoomForRepacking(uint64_t liveBytes) override;

 private:
  UpdateScanner& scanner_;
};

}  // namespace patch

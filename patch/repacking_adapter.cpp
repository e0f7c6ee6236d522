/*
 * Forwards each RepackingHost call to the wrapped ScanRun. Cancellation, state, names and index go
 * through its progress model, log lines to its log, completion to the setup's download handler,
 * and storage errors to its reporter.
 */
#include "patch/repacking_adapter.h"

#include "config/report.h"
#include "patch/disk_space.h"

namespace patch {

bool RepackingRun::IsRepackCancelled() { return run_.cancelled(); }

void RepackingRun::SetRepackState(int32_t state) {
  run_.progress().SetRunState(static_cast<ScannerCodes::ScannerState>(state));
}

void RepackingRun::ClearRepackNames() { run_.progress().ClearRepackNames(); }

void RepackingRun::AppendRepackName(const std::string& name) {
  run_.progress().AppendRepackName(name);
}

void RepackingRun::SetRepackIndex(int32_t index) { run_.progress().SetRepackIndex(index); }

void RepackingRun::RepackLog(int level, const std::string& line) {
  // The line is finished text; it must not be read as a format.
  run_.Log(level, "%s", line);
}

bool RepackingRun::HasDownloadHandler() { return run_.setup().handlers.download != nullptr; }

bool RepackingRun::FinishRepacking(bool succeeded) {
  DownloadHandler* handler = run_.setup().handlers.download;
  // Without a download handler this answers false.
  return handler && handler->FinishRepacking(succeeded);
}

void RepackingRun::ReportRepackError(const platform::Status& failure) {
  if (RunReporter* reporter = run_.reporter()) reporter->ShowStorageError(failure);
}

bool RepackingRun::HasRoomForRepacking(uint64_t liveBytes) {
  // With 1000 live bytes, CheckDiskSpace checks the working directory for 1000 + kDiskSpaceMargin
  // bytes.
  return CheckDiskSpace(run_, run_.env(), ".", liveBytes + kDiskSpaceMargin,
                        "optimize the packing files");
}

}  // namespace patch

#include "patch/repacking_adapter.h"

#include "config/report.h"
#include "patch/disk_space.h"

namespace patch {

bool ScannerRepackingHost::IsRepackCancelled() { return scanner_.cancel.load(); }

void ScannerRepackingHost::SetRepackState(int32_t state) {
  scanner_.SetRunState(static_cast<UpdateScanner::ScannerState>(state));
}

void ScannerRepackingHost::ClearRepackNames() { scanner_.ClearRepackNames(); }

void ScannerRepackingHost::AppendRepackName(const std::string& name) {
  scanner_.AppendRepackName(name);
}

void ScannerRepackingHost::SetRepackIndex(int32_t index) { scanner_.repackIndex = index; }

void ScannerRepackingHost::RepackLog(int level, const std::string& line) {
  // The line is finished text; it must not be read as a format.
  scanner_.Log(level, "%s", line);
}

bool ScannerRepackingHost::HasDownloadHandler() {
  return scanner_.downloadHandler.load() != nullptr;
}

bool ScannerRepackingHost::FinishRepacking(bool succeeded) {
  UpdateScanner::DownloadHandler* handler = scanner_.downloadHandler.load();
  return handler && handler->FinishRepacking(succeeded);
}

void ScannerRepackingHost::ReportRepackError(const platform::Status& failure) {
  if (RunReporter* reporter = scanner_.context().reporter) reporter->ShowStorageError(failure);
}

bool ScannerRepackingHost::HasRoomForRepacking(uint64_t liveBytes) {
  return CheckDiskSpace(scanner_, scanner_.context().env, ".", liveBytes + kDiskSpaceMargin,
                        "optimize the packing files");
}

storage::RepackingHost& UpdateScanner::GetRepackingHost() { return *repackingHost_; }

bool UpdateScanner::DoRepacking(UpdateScanner* scanner, storage::PackedArchive* fileSystem,
                                bool compress) {
  if (!scanner || !fileSystem) return false;
  return storage::RunRepacking(scanner->GetRepackingHost(), *fileSystem, compress);
}

}  // namespace patch

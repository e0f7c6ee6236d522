/*
 * Holds a run's figures and lists behind one mutex, and moves the state only through MoveLocked,
 * which wakes any thread blocked in WaitForStateChange. Fail, SetRunState and FailFromOutside keep
 * a recorded failure from being overwritten; Begin and Reset are the only ways out of STATE_ERROR.
 * Snapshot copies every figure under that one lock and resolves the indexes to names. The queries
 * hand out copies of the lists, never references into them.
 */
#include "patch/scan_progress.h"

#include <algorithm>

namespace patch {

namespace {

// Answers an empty name for any index outside the list, so an index stepped past the end still
// gives a usable snapshot.
template <class List>
std::string NameAt(const List& list, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return {};
  return list[static_cast<size_t>(index)];
}

}  // namespace

Progress ScanProgress::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Progress p;
  p.state = state_;
  p.error = error_;
  p.fileIndex = fileIndex_;
  p.fileCount = static_cast<int32_t>(fileList_.size());
  // The state may hold any file index, including -1 or the list size after the last NextFile; then
  // the name stays empty and the size 0.
  if (p.fileIndex >= 0 && p.fileIndex < p.fileCount) {
    const PatchFileEntry& entry = fileList_[static_cast<size_t>(p.fileIndex)];
    p.fileDownloadSize = entry.downloadSize;
    p.fileName = entry.fileName;
  }
  p.currentFileBytes = static_cast<int32_t>(currentFileBytes_);
  p.downloadedBytes = static_cast<int32_t>(downloadedBytes_);
  p.totalBytes = static_cast<int32_t>(totalBytes_);
  p.checkIndex = checkIndex_;
  p.checkLineCount = static_cast<int32_t>(checkLines_.size());
  p.checkName = NameAt(checkLines_, checkIndex_);
  p.repackIndex = repackIndex_;
  p.repackNameCount = static_cast<int32_t>(repackNames_.size());
  p.repackName = NameAt(repackNames_, repackIndex_);
  p.launcherUpdate = launcherUpdate_;
  p.continueQuery = continueQuery_;
  return p;
}

// Notifies only on a real change, so a repeated SetRunState to the same state wakes no waiter.
void ScanProgress::MoveLocked(ScannerState next) {
  if (state_ == next) return;
  state_ = next;
  stateMoved_.notify_all();
}

// Leaves corruptedNames_ as it is, and does not lower the cancel token.
void ScanProgress::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  MoveLocked(STATE_IDLE);
  error_ = ERROR_NONE;
  fileIndex_ = 0;
  currentFileBytes_ = downloadedBytes_ = totalBytes_ = 0;
  checkIndex_ = repackIndex_ = 0;
  launcherUpdate_ = continueQuery_ = false;
  serverLists_.clear();
  ClearFileListLocked();
  checkLines_.clear();
  repackNames_.clear();
}

void ScanProgress::Begin(ScannerState next) {
  std::lock_guard<std::mutex> lock(mutex_);
  MoveLocked(next);
}

bool ScanProgress::SetRunState(ScannerState next) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps a failure that was recorded while the run was still working, so the run's later moves
  // cannot hide it.
  if (state_ == STATE_ERROR) return false;
  MoveLocked(next);
  return true;
}

void ScanProgress::Fail(ScannerError code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == STATE_ERROR) return;
  error_ = code;
  MoveLocked(STATE_ERROR);
}

bool ScanProgress::Advance(ScannerState from, ScannerState to) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != from) return false;
  MoveLocked(to);
  return true;
}

// Unlike Fail, this refuses once any error is recorded. Begin leaves error_ as it is and only
// Reset clears it, so it also refuses after a Begin that followed a failure.
bool ScanProgress::FailFromOutside(ScannerError code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_ != ERROR_NONE) return false;
  // The token is raised before STATE_ERROR is recorded, so the run stops polling. Its later Fail
  // and SetRunState calls are refused because the state is already STATE_ERROR.
  if (IsRunState(state_)) cancel_.Raise();
  error_ = code;
  MoveLocked(STATE_ERROR);
  return true;
}

ScanProgress::ScannerState ScanProgress::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

ScanProgress::ScannerState ScanProgress::WaitForStateChange(ScannerState seen,
                                                            std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate absorbs spurious wakeups. On timeout the answer may still equal `seen`, so the
  // caller must compare it.
  stateMoved_.wait_for(lock, limit, [&] { return state_ != seen; });
  return state_;
}

ScanProgress::ScannerError ScanProgress::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void ScanProgress::AddFileBytes(int32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  currentFileBytes_ += static_cast<uint32_t>(count);
  downloadedBytes_ += static_cast<uint32_t>(count);
}

void ScanProgress::TakeBackFileBytes(int32_t written) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only `written` is taken from the overall count, and the current file restarts from zero.
  currentFileBytes_ = 0;
  downloadedBytes_ -= static_cast<uint32_t>(written);
}

void ScanProgress::NextFile(int32_t skippedBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A skipped entry still counts as downloaded, so downloadedBytes_ can reach totalBytes_.
  downloadedBytes_ += static_cast<uint32_t>(skippedBytes);
  ++fileIndex_;
  currentFileBytes_ = 0;
}

int32_t ScanProgress::fileIndex() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileIndex_;
}

void ScanProgress::SetFileIndex(int32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  fileIndex_ = index;
}

bool ScanProgress::CurrentEntry(PatchFileEntry& entry, bool& last) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fileList_.empty() || fileIndex_ < 0 || static_cast<size_t>(fileIndex_) >= fileList_.size())
    return false;
  entry = fileList_[static_cast<size_t>(fileIndex_)];
  // With 3 entries and fileIndex_ 2, last is true.
  last = static_cast<size_t>(fileIndex_) + 1 == fileList_.size();
  return true;
}

uint64_t ScanProgress::RemainingDiskBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t needed = 0;
  // A negative index counts from the start of the list. Skipped entries add nothing. An entry with
  // size 100 and downloadSize 40 needs 100; one with both sizes negative needs 0.
  for (size_t i = static_cast<size_t>(std::max(fileIndex_, 0)); i < fileList_.size(); ++i) {
    const PatchFileEntry& e = fileList_[i];
    if (!e.skip) needed += static_cast<uint64_t>(std::max({e.size, e.downloadSize, int32_t{0}}));
  }
  return needed;
}

ScanProgress::Admission ScanProgress::AdmitFileEntry(PatchFileEntry& entry,
                                                     std::vector<Decision>& decisions) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the name's record even when the entry is later turned away or never appended.
  NamedEntries& same = entriesByName_[entry.fileName];
  if (same.positions.size() >= kMaxEntriesPerFileName) {
    // Only the first refusal for a name answers FirstTurnedAway, so the caller logs it once.
    const bool first = !same.full;
    same.full = true;
    return first ? Admission::FirstTurnedAway : Admission::TurnedAway;
  }
  // Compares against every earlier position, including entries already marked skipped, and leaves
  // one Decision for each.
  for (size_t position : same.positions) {
    PatchFileEntry& old = fileList_[position];
    // New wins when it is more local, or when it is at least as new. With versions 5 and 5, the
    // new one wins and the old one is skipped. An old entry that is more local with a higher
    // version keeps the new one skipped.
    const bool newWins = entry.local > old.local || entry.version >= old.version;
    if (newWins) {
      old.skip = 1;
    } else {
      entry.skip = 1;
    }
    decisions.push_back({old.local, old.version, newWins});
  }
  return Admission::Admitted;
}

void ScanProgress::AppendFileEntry(PatchFileEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  NamedEntries& same = entriesByName_[entry.fileName];
  // The total counts every appended entry, skipped or not.
  totalBytes_ += static_cast<uint32_t>(entry.downloadSize);
  // The position is taken before the push, so it equals the new entry's index.
  same.positions.push_back(fileList_.size());
  fileList_.push_back(std::move(entry));
}

void ScanProgress::ClearFileListLocked() {
  fileList_.clear();
  entriesByName_.clear();
}

// With `total` false, totalBytes_ keeps what the earlier entries added.
void ScanProgress::ClearFileList(bool total) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearFileListLocked();
  if (total) totalBytes_ = 0;
}

std::vector<PatchFileEntry> ScanProgress::FileList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileList_;
}

int32_t ScanProgress::FileCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(fileList_.size());
}

int32_t ScanProgress::FileDownloadSize(int32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= fileList_.size()) return 0;
  return fileList_[static_cast<size_t>(index)].downloadSize;
}

void ScanProgress::SetServerList(const std::string& appName,
                                 const std::vector<std::string>& servers) {
  // An empty list leaves any earlier list for that name in place.
  if (servers.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  serverLists_[appName] = servers;
}

std::vector<std::string> ScanProgress::ServerList(const std::string& appName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = serverLists_.find(appName);
  return it == serverLists_.end() ? std::vector<std::string>{} : it->second;
}

std::map<std::string, std::vector<std::string>> ScanProgress::ServerLists() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serverLists_;
}

void ScanProgress::AddCorruptedNames(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  corruptedNames_.insert(corruptedNames_.end(), names.begin(), names.end());
}

void ScanProgress::ClearCorruptedNames() {
  std::lock_guard<std::mutex> lock(mutex_);
  corruptedNames_.clear();
}

std::vector<std::string> ScanProgress::CorruptedNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return corruptedNames_;
}

void ScanProgress::SetCheckLines(std::vector<std::string> lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  checkLines_ = std::move(lines);
  // The index restarts for the new lines.
  checkIndex_ = 0;
}

std::vector<std::string> ScanProgress::CheckLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checkLines_;
}

void ScanProgress::NextCheckLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++checkIndex_;
}

void ScanProgress::SetCheckIndex(int32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  checkIndex_ = index;
}

void ScanProgress::ClearRepackNames() {
  std::lock_guard<std::mutex> lock(mutex_);
  repackNames_.clear();
}

void ScanProgress::AppendRepackName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  repackNames_.push_back(name);
}

std::vector<std::string> ScanProgress::RepackNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return repackNames_;
}

void ScanProgress::SetRepackIndex(int32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  repackIndex_ = index;
}

void ScanProgress::SetLauncherUpdate(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  launcherUpdate_ = value;
}

bool ScanProgress::launcherUpdate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return launcherUpdate_;
}

// The flag can only be set here; it drops back to false only through Reset.
void ScanProgress::SetContinueQuery() {
  std::lock_guard<std::mutex> lock(mutex_);
  continueQuery_ = true;
}

}  // namespace patch

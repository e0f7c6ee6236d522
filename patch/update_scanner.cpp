#include "patch/update_scanner.h"

#include <exception>
#include <system_error>

#include "patch/repacking_adapter.h"
#include "platform/message_box.h"
#include "storage/repacking.h"
#include "platform/ascii_text.h"

namespace patch {

std::atomic<int32_t> InstalledMainVersion{0};
std::atomic<int32_t> InstalledLauncherVersion{0};
std::atomic<int32_t> InstalledLocalVersion{0};
std::atomic<int32_t> MainVersion{-1};
std::atomic<int32_t> LauncherVersion{-1};
std::atomic<int32_t> LocalVersion{-1};

void RaiseVersion(std::atomic<int32_t>& value, int32_t candidate) {
  int32_t current = value.load();
  while (current < candidate && !value.compare_exchange_weak(current, candidate)) {
  }
}

namespace {

constexpr const char* kCorruptedFile = "corrupted.txt";
// corrupted.txt is read in lines of at most 511 characters: longer lines arrive in pieces.
constexpr size_t kCorruptedLineLimit = 511;

template <class List>
std::string NameAt(const List& list, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return {};
  return list[static_cast<size_t>(index)];
}

}  // namespace

UpdateScanner::UpdateScanner(platform::Env& env, Network& network, uint32_t replyIdleLimitMs)
    : replyIdleLimitMs_(replyIdleLimitMs),
      context_{env, network},
      repackingHost_(std::make_unique<ScannerRepackingHost>(*this)) {}

UpdateScanner::~UpdateScanner() { Cancel(); }

void UpdateScanner::Reset() {
  fileIndex = 0;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    error = ERROR_NONE;
    state = STATE_IDLE;
  }
  cancel = false;
  downloadedBytes = 0;
  currentFileBytes = 0;
  totalBytes = 0;
  checkIndex = 0;
  repackIndex = 0;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    serverLists_.clear();
    ClearFileListLocked();
    checkLines_.clear();
    repackNames_.clear();
  }
  launcherUpdate = false;
  continueQuery = false;
  MainVersion = -1;
  LauncherVersion = -1;
  LocalVersion = -1;
}

void UpdateScanner::ReadCorruptedNames() {
  std::string content;
  if (!context_.env.ReadWholeFile(kCorruptedFile, content).ok()) return;
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    size_t lineEnd = end == std::string::npos ? content.size() : end + 1;
    // Lines longer than the reader's buffer are taken in pieces, as the reader saw them.
    for (size_t piece = pos; piece < lineEnd; piece += kCorruptedLineLimit) {
      std::string name = platform::TrimBlanks(
          std::string_view(content).substr(piece, std::min(kCorruptedLineLimit, lineEnd - piece)));
      if (!name.empty()) names.push_back(std::move(name));
    }
    pos = lineEnd;
  }
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    corruptedNames_.insert(corruptedNames_.end(), names.begin(), names.end());
  }
  // A file left behind only makes the next query ask for the same names again.
  context_.env.Remove(kCorruptedFile).IgnoreError();
}

void UpdateScanner::BeginScan(const ScanTarget& target, ScannerState busyState) {
  Reset();
  appName = target.appName;
  launcherFileName = target.launcherFileName;
  serverHost = target.serverHost;
  serverPort = target.serverPort;
  queryMainVersion = InstalledMainVersion.load();
  queryLauncherVersion = InstalledLauncherVersion.load();
  queryLocalVersion = InstalledLocalVersion.load();
  BuildLauncherToolsName();
  SetStartState(busyState);
}

bool UpdateScanner::StartQueryPatchInfo(const ScanTarget& target) {
  // The previous run's thread is joined before Reset touches what it may still read.
  JoinWorker();
  ReadCorruptedNames();
  BeginScan(target, STATE_QUERYING);
  continueOnError = false;
  if (!StartWorker([this] { RunQuery(); })) Fail(ERROR_CONNECT);
  return true;
}

bool UpdateScanner::StartChecking(const ScanTarget& target) {
  JoinWorker();
  BeginScan(target, STATE_CHECK_QUERYING);
  if (!StartWorker([this] { RunChecking(); })) Fail(ERROR_CONNECT);
  return true;
}

void UpdateScanner::StartDownload() {
  // The handler stays what the controller wired; the scanner cannot name the launcher's own.
  JoinWorker();
  // A resume after a failure found outside the run: the flag that stopped that run is spent.
  if (state == STATE_ERROR) cancel = false;
  SetStartState(STATE_DOWNLOADING);
  if (!StartWorker([this] { RunDownload(); })) Fail(ERROR_DOWNLOAD);
}

bool UpdateScanner::StartRepacking(storage::PackedArchive* fileSystem, bool compress) {
  JoinWorker();
  Reset();
  SetStartState(STATE_REPACK_STARTING);
  storage::RepackingHost* host = &GetRepackingHost();
  if (StartWorker([host, fileSystem, compress] {
        storage::RepackingThread(new storage::RepackingThreadArgument{host, fileSystem, compress});
      })) {
    return true;
  }
  SetStartState(STATE_REPACK_DONE);
  return false;
}

void UpdateScanner::JoinWorker() {
  std::thread finished;
  {
    std::unique_lock<std::mutex> lock(runMutex_);
    runEnded_.wait(lock, [this] { return !running_; });
    finished = std::move(worker_);
  }
  if (finished.joinable()) finished.join();
}

bool UpdateScanner::StartWorker(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(runMutex_);
  running_ = true;
  try {
    worker_ = std::thread([this, body = std::move(body)] {
      // Each run's entry point lets no exception out; the end is told even if one did.
      try {
        body();
      } catch (...) {
      }
      std::lock_guard<std::mutex> ended(runMutex_);
      running_ = false;
      runEnded_.notify_all();
    });
    return true;
  } catch (const std::system_error&) {
    running_ = false;
  }
  // Without a worker the state would stay busy for ever and Cancel would wait in vain.
  Log(3, "Cannot start the worker thread.");
  return false;
}

void UpdateScanner::BuildLauncherToolsName() {
  if (launcherFileName.empty()) return;
  size_t dot = launcherFileName.rfind('.');
  if (dot == std::string::npos || dot < 1) return;
  launcherToolsName = launcherFileName.substr(0, dot) + kToolsSuffix + launcherFileName.substr(dot);
}

void UpdateScanner::Cancel() {
  cancel = true;
  // The window answers the worker's boxes on this thread, which now waits for the worker: until
  // the run has ended they are answered at once, as if closed.
  platform::OtherThreadsBoxesDismissed dismissed;
  JoinWorker();
}

bool UpdateScanner::JoinIfEnded() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    if (running_) return false;
    finished = std::move(worker_);
  }
  if (finished.joinable()) finished.join();
  return true;
}

bool UpdateScanner::WaitForRunEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(runMutex_);
  return runEnded_.wait_for(lock, timeout, [this] { return !running_; });
}

int UpdateScanner::RunGuarded(ScannerError code, int (UpdateScanner::*body)()) {
  std::string what;
  try {
    return (this->*body)();
  } catch (const std::exception& e) {
    // Copying the text may itself fail without memory; the run still ends below.
    try {
      what = e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    Log(3, "Run stopped: %s", what.empty() ? "unknown failure" : what);
  } catch (...) {
  }
  Fail(code);
  return 0;
}

void UpdateScanner::Fail(ScannerError code) {
  std::lock_guard<std::mutex> lock(listMutex_);
  if (state == STATE_ERROR) return;
  error = code;
  state = STATE_ERROR;
}

void UpdateScanner::SetStartState(ScannerState next) {
  std::lock_guard<std::mutex> lock(listMutex_);
  state = next;
}

bool UpdateScanner::SetRunState(ScannerState next) {
  std::lock_guard<std::mutex> lock(listMutex_);
  if (state == STATE_ERROR) return false;
  state = next;
  return true;
}

bool UpdateScanner::Advance(ScannerState from, ScannerState to) {
  std::lock_guard<std::mutex> lock(listMutex_);
  if (state != from) return false;
  state = to;
  return true;
}

bool UpdateScanner::FailFromOutside(ScannerError code) {
  std::lock_guard<std::mutex> lock(listMutex_);
  if (error != ERROR_NONE) return false;
  switch (state.load()) {
    case STATE_QUERYING:
    case STATE_CHECK_QUERYING:
    case STATE_CHECKING:
    case STATE_REPACK_STARTING:
    case STATE_REPACKING:
    case STATE_DOWNLOADING: cancel = true; break;
    default: break;
  }
  error = code;
  state = STATE_ERROR;
  return true;
}

void UpdateScanner::AddFileBytes(int32_t count) {
  std::lock_guard<std::mutex> lock(listMutex_);
  currentFileBytes.fetch_add(count);
  downloadedBytes.fetch_add(count);
}

void UpdateScanner::TakeBackFileBytes(int32_t written) {
  std::lock_guard<std::mutex> lock(listMutex_);
  currentFileBytes = 0;
  downloadedBytes.fetch_sub(written);
}

void UpdateScanner::NextFile(int32_t skippedBytes) {
  std::lock_guard<std::mutex> lock(listMutex_);
  downloadedBytes.fetch_add(skippedBytes);
  fileIndex.fetch_add(1);
  currentFileBytes = 0;
}

UpdateScanner::Progress UpdateScanner::GetProgress() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  Progress p;
  p.state = state.load();
  p.error = error.load();
  p.fileIndex = fileIndex.load();
  p.fileCount = static_cast<int32_t>(fileList_.size());
  if (p.fileIndex >= 0 && p.fileIndex < p.fileCount) {
    const PatchFileEntry& entry = fileList_[static_cast<size_t>(p.fileIndex)];
    p.fileDownloadSize = entry.downloadSize;
    p.fileName = entry.fileName;
  }
  p.currentFileBytes = currentFileBytes.load();
  p.downloadedBytes = downloadedBytes.load();
  p.totalBytes = totalBytes.load();
  p.checkIndex = checkIndex.load();
  p.checkLineCount = static_cast<int32_t>(checkLines_.size());
  p.checkName = NameAt(checkLines_, p.checkIndex);
  p.repackIndex = repackIndex.load();
  p.repackNameCount = static_cast<int32_t>(repackNames_.size());
  p.repackName = NameAt(repackNames_, p.repackIndex);
  return p;
}

void UpdateScanner::LogArgs(int level, std::string_view format, config::FormatArgs args) {
  if (config::LoggingHandler* handler = loggingHandler.load()) handler->Log(level, format, args);
}

std::string UpdateScanner::GetCurrentFileName() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  int32_t index = fileIndex.load();
  if (index < 0 || static_cast<size_t>(index) >= fileList_.size()) return {};
  return fileList_[static_cast<size_t>(index)].fileName;
}

std::string UpdateScanner::GetCurrentCheckName() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return NameAt(checkLines_, checkIndex.load());
}

std::string UpdateScanner::GetCurrentRepackName() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return NameAt(repackNames_, repackIndex.load());
}

int32_t UpdateScanner::GetFileCount() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return static_cast<int32_t>(fileList_.size());
}

int32_t UpdateScanner::GetFileDownloadSize(int32_t index) const {
  std::lock_guard<std::mutex> lock(listMutex_);
  if (index < 0 || static_cast<size_t>(index) >= fileList_.size()) return 0;
  return fileList_[static_cast<size_t>(index)].downloadSize;
}

std::vector<PatchFileEntry> UpdateScanner::GetFileList() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return fileList_;
}

int32_t UpdateScanner::GetCheckLineCount() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return static_cast<int32_t>(checkLines_.size());
}

int32_t UpdateScanner::GetRepackNameCount() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return static_cast<int32_t>(repackNames_.size());
}

std::vector<std::string> UpdateScanner::GetRepackNames() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return repackNames_;
}

std::vector<std::string> UpdateScanner::GetServerList(const std::string& name) const {
  std::lock_guard<std::mutex> lock(listMutex_);
  auto it = serverLists_.find(name);
  return it == serverLists_.end() ? std::vector<std::string>{} : it->second;
}

std::map<std::string, std::vector<std::string>> UpdateScanner::GetServerLists() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return serverLists_;
}

std::vector<std::string> UpdateScanner::GetCorruptedNames() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return corruptedNames_;
}

void UpdateScanner::ClearRepackNames() {
  std::lock_guard<std::mutex> lock(listMutex_);
  repackNames_.clear();
}

void UpdateScanner::AppendRepackName(const std::string& name) {
  std::lock_guard<std::mutex> lock(listMutex_);
  repackNames_.push_back(name);
}

}  // namespace patch

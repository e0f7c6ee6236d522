#include "patch/update_scanner.h"

#include <exception>

#include "patch/repacking_adapter.h"
#include "platform/files.h"
#include "platform/thread.h"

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
// The original read corrupted.txt with a 512-byte line buffer: longer lines arrive in pieces.
constexpr size_t kCorruptedLineLimit = 511;

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string Trim(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsBlank(text[begin])) ++begin;
  return std::string(text.substr(begin, end - begin));
}

template <class List>
std::string NameAt(const List& list, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return {};
  return list[static_cast<size_t>(index)];
}

}  // namespace

UpdateScanner::UpdateScanner(uint32_t replyIdleLimitMs)
    : replyIdleLimitMs_(replyIdleLimitMs),
      repackingHost_(std::make_unique<ScannerRepackingHost>(*this)) {}

UpdateScanner::~UpdateScanner() = default;

void UpdateScanner::Reset() {
  fileIndex = 0;
  error = ERROR_NONE;
  cancel = false;
  state = STATE_IDLE;
  downloadedBytes = 0;
  currentFileBytes = 0;
  totalBytes = 0;
  checkIndex = 0;
  repackIndex = 0;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    serverLists_.clear();
    fileList_.clear();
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
  if (!platform::ReadFile(kCorruptedFile, content)) return;
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    size_t lineEnd = end == std::string::npos ? content.size() : end + 1;
    // Lines longer than the reader's buffer are taken in pieces, as the reader saw them.
    for (size_t piece = pos; piece < lineEnd; piece += kCorruptedLineLimit) {
      std::string name = Trim(std::string_view(content).substr(
          piece, std::min(kCorruptedLineLimit, lineEnd - piece)));
      if (!name.empty()) names.push_back(std::move(name));
    }
    pos = lineEnd;
  }
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    corruptedNames_.insert(corruptedNames_.end(), names.begin(), names.end());
  }
  platform::DeleteFile(kCorruptedFile);
}

bool UpdateScanner::StartQueryPatchInfo(const std::string& appNameIn,
                                        const std::string& serverHostIn,
                                        const std::string& launcherFileNameIn,
                                        int32_t serverPortIn) {
  Reset();
  ReadCorruptedNames();
  appName = appNameIn;
  launcherFileName = launcherFileNameIn;
  serverHost = serverHostIn;
  serverPort = serverPortIn;
  queryMainVersion = InstalledMainVersion.load();
  queryLauncherVersion = InstalledLauncherVersion.load();
  queryLocalVersion = InstalledLocalVersion.load();
  continueOnError = false;
  state = STATE_QUERYING;
  BuildLauncherToolsName();
  if (!platform::StartDetachedThread([this] { query_patch_info(); })) {
    // Without a worker the state would stay busy for ever and Cancel would never return.
    Log(3, "Cannot start the worker thread.");
    Fail(ERROR_CONNECT);
  }
  return true;
}

bool UpdateScanner::StartChecking(const std::string& appNameIn,
                                  const std::string& launcherFileNameIn,
                                  const std::string& serverHostIn, int32_t serverPortIn) {
  Reset();
  appName = appNameIn;
  launcherFileName = launcherFileNameIn;
  serverHost = serverHostIn;
  serverPort = serverPortIn;
  queryMainVersion = InstalledMainVersion.load();
  queryLauncherVersion = InstalledLauncherVersion.load();
  queryLocalVersion = InstalledLocalVersion.load();
  state = STATE_CHECK_QUERYING;
  BuildLauncherToolsName();
  if (!platform::StartDetachedThread([this] { check_files(); })) {
    Log(3, "Cannot start the worker thread.");
    Fail(ERROR_CONNECT);
  }
  return true;
}

void UpdateScanner::StartDownload() {
  // The handler stays what the controller wired; the scanner cannot name the launcher's own.
  state = STATE_DOWNLOADING;
  if (!platform::StartDetachedThread([this] { download_file(); })) {
    Log(3, "Cannot start the worker thread.");
    Fail(ERROR_DOWNLOAD);
  }
}

void UpdateScanner::BuildLauncherToolsName() {
  if (launcherFileName.empty()) return;
  size_t dot = launcherFileName.rfind('.');
  if (dot == std::string::npos || dot < 1) return;
  launcherToolsName = launcherFileName.substr(0, dot) + kToolsSuffix + launcherFileName.substr(dot);
}

bool UpdateScanner::IsBusy() const {
  switch (state.load()) {
    case STATE_DOWNLOADING:
    case STATE_QUERYING:
    case STATE_CHECK_QUERYING:
    case STATE_CHECKING:
    case STATE_REPACK_STARTING:
    case STATE_REPACKING:
      return true;
    default:
      return false;
  }
}

void UpdateScanner::Cancel() {
  cancel = true;
  while (IsBusy()) platform::SleepMs(10);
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
  error = code;
  state = STATE_ERROR;
}

void UpdateScanner::LogArgs(int level, std::string_view format, FormatArgs args) {
  if (LoggingHandler* handler = loggingHandler.load()) handler->Log(level, format, args);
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

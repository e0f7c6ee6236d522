#include "patch/update_scanner.h"

#include <exception>
#include <system_error>

#include "patch/checking_run.h"
#include "patch/download_run.h"
#include "patch/query_run.h"
#include "patch/repacking_adapter.h"
#include "platform/ascii_text.h"
#include "storage/repacking.h"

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

}  // namespace

UpdateScanner::UpdateScanner(platform::Env& env, Network& network, uint32_t replyIdleLimitMs)
    : replyIdleLimitMs_(replyIdleLimitMs), context_{env, network} {}

UpdateScanner::~UpdateScanner() { Cancel(); }

void UpdateScanner::Reset() {
  progress_.Reset();
  cancel_.Lower();
  MainVersion = -1;
  LauncherVersion = -1;
  LocalVersion = -1;
}

RunSetup UpdateScanner::MakeSetup() {
  return RunSetup{context_, progress_, cancel_, target_, handlers_, options_, replyIdleLimitMs_};
}

void UpdateScanner::SetLauncherFileName(const std::string& name) {
  target_.launcherFileName = name;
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
  progress_.AddCorruptedNames(names);
  // A file left behind only makes the next query ask for the same names again.
  context_.env.Remove(kCorruptedFile).IgnoreError();
}

void UpdateScanner::BeginScan(const ScanTarget& target, ScannerState busyState) {
  Reset();
  target_ = target;
  target_.mainVersion = InstalledMainVersion.load();
  target_.launcherVersion = InstalledLauncherVersion.load();
  target_.localVersion = InstalledLocalVersion.load();
  target_.BuildLauncherToolsName();
  progress_.Begin(busyState);
}

bool UpdateScanner::StartQueryPatchInfo(const ScanTarget& target) {
  // The previous run's thread is joined before Reset touches what it may still read.
  JoinWorker();
  ReadCorruptedNames();
  BeginScan(target, STATE_QUERYING);
  options_.continueOnError = false;
  auto run = std::make_shared<QueryRun>(MakeSetup());
  if (!StartWorker([run] { run->Run(); })) progress_.Fail(ERROR_CONNECT);
  return true;
}

bool UpdateScanner::StartChecking(const ScanTarget& target) {
  JoinWorker();
  BeginScan(target, STATE_CHECK_QUERYING);
  auto run = std::make_shared<CheckingRun>(MakeSetup());
  if (!StartWorker([run] { run->Run(); })) progress_.Fail(ERROR_CONNECT);
  return true;
}

void UpdateScanner::StartDownload() {
  // The handler stays what the controller wired; the scanner cannot name the launcher's own.
  JoinWorker();
  // A resume after a failure found outside the run: the flag that stopped that run is spent.
  if (progress_.state() == STATE_ERROR) cancel_.Lower();
  progress_.Begin(STATE_DOWNLOADING);
  auto run = std::make_shared<DownloadRun>(MakeSetup());
  if (!StartWorker([run] { run->Run(); })) progress_.Fail(ERROR_DOWNLOAD);
}

bool UpdateScanner::StartRepacking(storage::PackedArchive* fileSystem, bool compress) {
  JoinWorker();
  Reset();
  progress_.Begin(STATE_REPACK_STARTING);
  storage::RepackingHost* host = &GetRepackingHost();
  if (StartWorker([host, fileSystem, compress] {
        storage::RepackingThread(new storage::RepackingThreadArgument{host, fileSystem, compress});
      })) {
    return true;
  }
  progress_.Begin(STATE_REPACK_DONE);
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

void UpdateScanner::Cancel() {
  cancel_.Raise();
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

storage::RepackingHost& UpdateScanner::GetRepackingHost() {
  repackingRun_ = std::make_unique<RepackingRun>(MakeSetup());
  return *repackingRun_;
}

bool UpdateScanner::DoRepacking(UpdateScanner* scanner, storage::PackedArchive* fileSystem,
                                bool compress) {
  if (!scanner || !fileSystem) return false;
  return storage::RunRepacking(scanner->GetRepackingHost(), *fileSystem, compress);
}

}  // namespace patch

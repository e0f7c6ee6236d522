// UpdateScanner: the patch-client engine. One instance lives for the whole process.
//
// What a caller may rely on:
//  - Threads. The start operations, Cancel, Reset, the setters and the accessors are called on
//    the user-interface thread. The scanner owns one joinable worker thread: each start operation
//    first joins the previous run's thread (which has already left the busy states, so the join
//    is short) and then runs its run (patch/query_run.h, checking_run.h, download_run.h,
//    repacking_adapter.h) on a new one. The destructor cancels and joins the running worker, so
//    no run outlives the scanner. The handlers are called on the worker.
//  - Settings. Handlers, options and the target are given through the setters before a run; a
//    run takes a copy of them when it starts, so a change reaches the next run, never the one
//    under way.
//  - Progress. The figures, the lists and the state live in one ScanProgress
//    (patch/scan_progress.h) behind one lock; the user interface reads GetProgress(), one
//    Progress of one moment. State and error change only through its transitions: a failed run
//    stays failed until a start operation or Reset.
//  - Failures of a run set `error` first and then `state` STATE_ERROR; nothing throws out. Each
//    run's entry point catches whatever its body or a handler raises (std::bad_alloc included)
//    and ends the run with error 3 (patch-info and checking runs) or 5 (download run).
//  - Cancel raises the cancel token and blocks until the worker's run has ended, then joins it.
//    A message box the worker may have up is the caller's business. WaitForRunEnd waits on the
//    same condition, with a time limit.
//  - Handlers and the listener are not owned and must outlive every run.
//  - The reply idle limit is 60000 ms; only tests pass a shorter one to the constructor.
//  - The system and the network come from the run context: files, clock, sleep and free space
//    through its Env, the patch-server connection and the mirror transfers through its Network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/format.h"
#include "config/logging_handler.h"
#include "patch/network.h"
#include "patch/protocol.h"
#include "patch/run_reporter.h"
#include "patch/scan_progress.h"
#include "patch/scan_run.h"
#include "platform/env.h"

namespace storage {
class PackedArchive;
class RepackingHost;
}  // namespace storage

namespace patch {

class PatchServerConnection;
class Network;
class RepackingRun;

// Installed versions of A, A_TOOLS and A_LOCAL, read from the stamp files by the controller before
// a run starts.
extern std::atomic<int32_t> InstalledMainVersion;
extern std::atomic<int32_t> InstalledLauncherVersion;
extern std::atomic<int32_t> InstalledLocalVersion;
// Highest version applied during the current download per form, -1 when none. Raised by the
// download run and the download handler, written to the stamps by the handler's Finish.
extern std::atomic<int32_t> MainVersion;
extern std::atomic<int32_t> LauncherVersion;
extern std::atomic<int32_t> LocalVersion;
// Raises `value` to `candidate` when the candidate is larger (safe from any thread).
void RaiseVersion(std::atomic<int32_t>& value, int32_t candidate);

class UpdateScanner : public ScannerCodes {
 public:
  using LoggingHandler = config::LoggingHandler;
  using DownloadHandler = patch::DownloadHandler;
  using Progress = patch::Progress;

  UpdateScanner(platform::Env& env, Network& network,
                uint32_t replyIdleLimitMs = kReplyIdleLimitMs);
  ~UpdateScanner();
  UpdateScanner(const UpdateScanner&) = delete;
  UpdateScanner& operator=(const UpdateScanner&) = delete;

  // ---- operations (UI thread) ----
  // Both reset the scanner, take `target` with the installed versions and start their run; the
  // patch-info run also takes in corrupted.txt. They answer true; a worker that cannot be created
  // ends the run in state STATE_ERROR.
  bool StartQueryPatchInfo(const ScanTarget& target);
  bool StartChecking(const ScanTarget& target);
  // Resumes at the current fileIndex; resets nothing.
  void StartDownload();
  // Resets the scanner and runs RepackingThread over `fileSystem` on the worker (state
  // STATE_REPACK_STARTING, then 7 and 8 from the run). False, with state STATE_REPACK_DONE,
  // when the worker cannot be created.
  bool StartRepacking(storage::PackedArchive* fileSystem, bool compress);
  void Cancel();
  // Raises the cancel token without waiting: the run ends at its next check. Safe on the worker
  // (from a handler).
  void RaiseCancel() { cancel_.Raise(); }
  bool cancelRaised() const { return cancel_.raised(); }
  // Blocks until no run is under way or `timeout` has passed; true when no run is under way.
  bool WaitForRunEnd(std::chrono::milliseconds timeout);
  // Joins the worker when its run has ended, without waiting and without cancelling; false while
  // a run is still under way. For owners that are going away and leave a running run alone.
  bool JoinIfEnded();
  // Figures, lists and state back to their start; the cancel token lowered.
  void Reset();

  // ---- settings (UI thread, before a run) ----
  void SetDownloadHandler(DownloadHandler* handler) { handlers_.download = handler; }
  void SetListener(PatchInfoListener* listener) { handlers_.listener = listener; }
  void SetLoggingHandler(LoggingHandler* log) { handlers_.log = log; }
  const RunHandlers& handlers() const { return handlers_; }
  void SetOptions(const RunOptions& options) { options_ = options; }
  const RunOptions& options() const { return options_; }
  // The target of the next run; the start operations of a query and a check replace it.
  void SetTarget(const ScanTarget& target) { target_ = target; }
  const ScanTarget& target() const { return target_; }
  void SetLauncherFileName(const std::string& name);
  // Derives the target's "_TOOLS" launcher name from its launcher file name.
  void BuildLauncherToolsName() { target_.BuildLauncherToolsName(); }
  // Set only while no run is under way.
  RunContext& context() { return context_; }
  uint32_t replyIdleLimitMs() const { return replyIdleLimitMs_; }

  // ---- transitions of the user interface (UI thread) ----
  // Moves a finished step on: `from` becomes `to` when the state is still `from`; false otherwise.
  bool Advance(ScannerState from, ScannerState to) { return progress_.Advance(from, to); }
  // A failure found outside the runs (the start page could not be loaded): records `code` and
  // STATE_ERROR unless an error is recorded already. A run still under way is cancelled: it ends
  // at its next check and its remaining moves are refused. A later StartDownload (the resume)
  // lowers the cancel flag again. True when the failure was recorded.
  bool FailFromOutside(ScannerError code) { return progress_.FailFromOutside(code); }

  // The one log entry point: passes level, format and typed arguments to the logging handler.
  template <class... Args>
  void Log(int level, std::string_view format, const Args&... args) {
    LogTo(handlers_.log, level, format, args...);
  }

  // ---- accessors (any thread) ----
  Progress GetProgress() const { return progress_.Snapshot(); }
  // Blocks until the state is other than `seen` or `limit` has passed (any thread).
  ScannerState WaitForStateChange(ScannerState seen, std::chrono::milliseconds limit) const {
    return progress_.WaitForStateChange(seen, limit);
  }
  std::string GetCurrentFileName() const { return GetProgress().fileName; }
  std::string GetCurrentCheckName() const { return GetProgress().checkName; }
  std::string GetCurrentRepackName() const { return GetProgress().repackName; }
  int32_t GetFileCount() const { return progress_.FileCount(); }
  int32_t GetFileDownloadSize(int32_t index) const { return progress_.FileDownloadSize(index); }
  std::vector<PatchFileEntry> GetFileList() const { return progress_.FileList(); }
  int32_t GetCheckLineCount() const { return GetProgress().checkLineCount; }
  int32_t GetRepackNameCount() const { return GetProgress().repackNameCount; }
  std::vector<std::string> GetRepackNames() const { return progress_.RepackNames(); }
  std::vector<std::string> GetServerList(const std::string& appName) const {
    return progress_.ServerList(appName);
  }
  std::map<std::string, std::vector<std::string>> GetServerLists() const {
    return progress_.ServerLists();
  }
  std::vector<std::string> GetCorruptedNames() const { return progress_.CorruptedNames(); }
  // The progress model itself: its transitions and list changes for those who drive the scanner
  // by hand (the repacking host, tests of the faces).
  ScanProgress& progress() { return progress_; }

  // A run of the current settings for one step outside a worker (a reply parsed, a request
  // sent, an entry added): its changes land in this scanner's progress model.
  ScanRun Step() { return ScanRun(MakeSetup()); }
  void SetServerList(const std::string& appName, const std::vector<std::string>& servers) {
    progress_.SetServerList(appName, servers);
  }
  void AppendRepackName(const std::string& name) { progress_.AppendRepackName(name); }
  // Copies every archive entry into fresh data files (RunRepacking of storage/repacking.h over
  // a repacking run of this scanner's settings) on the calling thread.
  static bool DoRepacking(UpdateScanner* scanner, storage::PackedArchive* fileSystem,
                          bool compress);
  // A repacking run of the current settings, for RepackingThread's argument; valid until the
  // next call or StartRepacking.
  storage::RepackingHost& GetRepackingHost();

 private:
  // Takes in the trimmed non-empty lines of corrupted.txt and deletes the file.
  void ReadCorruptedNames();
  RunSetup MakeSetup();
  // Joins the previous run's thread, then runs `body` on a new worker; false when no thread
  // could be created.
  bool StartWorker(std::function<void()> body);
  // Waits for the running run to end, then joins its thread.
  void JoinWorker();
  // Reset, take the target and the installed versions, set `busyState`.
  void BeginScan(const ScanTarget& target, ScannerState busyState);

  const uint32_t replyIdleLimitMs_;
  RunContext context_;
  CancelToken cancel_;
  ScanProgress progress_{cancel_};
  ScanTarget target_;
  RunHandlers handlers_;
  RunOptions options_;
  std::unique_ptr<RepackingRun> repackingRun_;
  // The worker: runMutex_ guards running_ and worker_; runEnded_ is told when a run ends.
  std::mutex runMutex_;
  std::condition_variable runEnded_;
  bool running_ = false;
  std::thread worker_;
};

using ScannerState = UpdateScanner::ScannerState;
using ScannerError = UpdateScanner::ScannerError;

}  // namespace patch

// UpdateScanner: the patch-client engine. One instance lives for the whole process.
//
// What a caller may rely on:
//  - Threads. The start operations, Cancel, Reset and the accessors are called on the user-
//    interface thread. The scanner owns one joinable worker thread: each start operation first
//    joins the previous run's thread (which has already left the busy states, so the join is
//    short) and then runs its work on a new one. The destructor cancels and joins the running
//    worker, so no run outlives the scanner. The handlers are called on the worker.
//  - Progress. The user interface reads GetProgress(): one Progress taken under the
//    scanner's lock. The worker makes every change that moves more than one figure (a file
//    done, a failed file's bytes taken back) under the same lock, so a snapshot holds figures
//    of one moment. The scalar fields below stay std::atomic for the runs' own code; the lists
//    (file list, check lines, repack names, server lists, corrupted names) are private and their
//    accessors take the lock.
//  - State. The scanner owns `state` and `error`: every change of either, by a run or by the
//    user interface, goes through the transitions below under the same lock, and nothing else
//    writes them. A failed run stays failed: once the state is STATE_ERROR only a start operation
//    or Reset moves it, so a run that is still ending cannot overwrite a failure.
//  - Plain texts (appName, serverHost, launcherFileName, launcherToolsName) are written only by
//    the start operations before the worker starts and are read by the worker; never write them
//    while a run is busy.
//  - Failures of a run set `error` first and then `state` STATE_ERROR; nothing throws out. Each
//    run's entry point catches whatever its body or a handler raises (std::bad_alloc included)
//    and ends the run with error 3 (patch-info and checking runs) or 5 (download run).
//  - Cancel sets `cancel` and blocks on a condition variable until the worker's run has ended,
//    then joins it. WaitForRunEnd waits on the same condition, with a time limit.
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
#include "platform/env.h"

namespace storage {
class PackedArchive;
class RepackingHost;
}  // namespace storage

namespace patch {

class PatchServerConnection;
class Network;
class ScannerRepackingHost;

// Observer of a patch-info run; the launcher leaves it unset.
class PatchInfoListener {
 public:
  virtual ~PatchInfoListener() = default;
  virtual void OnQueryBegin() = 0;
  virtual void OnFileEntry(const std::string& fileName, const std::string& urlPath, int32_t version,
                           int32_t downloadSize, const std::string& checksum, int32_t size,
                           int32_t local) = 0;
  virtual void OnQueryEnd() = 0;
};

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

// Where a patch-info or checking run asks: the application name, the patch server and the
// launcher's own file name (its "_TOOLS" form is derived from it).
struct ScanTarget {
  std::string appName;
  std::string serverHost;
  std::string launcherFileName;
  int32_t serverPort = 3516;
};

// What every run of one scanner is given. The Env, the Network and the reporter are not owned and
// outlive the scanner; `downloadSeed` is read at the start of each download run.
struct RunContext {
  platform::Env& env;
  Network& network;
  // Shows the failures the player must read; none: they are only logged.
  RunReporter* reporter = nullptr;
  // Draws the download servers from this seed; 0 seeds from the clock (the launcher's choice).
  uint32_t downloadSeed = 0;
};

class UpdateScanner {
 public:
  enum ScannerState : int32_t {
    STATE_IDLE = 0,
    STATE_QUERYING = 1,
    STATE_QUERY_DONE = 2,
    STATE_CHECK_QUERYING = 3,
    STATE_CHECKING = 4,
    STATE_CHECK_DONE = 5,
    STATE_REPACK_STARTING = 6,
    STATE_REPACKING = 7,
    STATE_REPACK_DONE = 8,
    STATE_DOWNLOADING = 9,
    STATE_COMPLETED = 10,
    STATE_ERROR = 11,
  };

  enum ScannerError : int32_t {
    ERROR_NONE = 0,
    ERROR_CONNECT = 1,
    ERROR_TIMEOUT = 2,
    ERROR_DISCONNECTED = 3,
    ERROR_CANCELED = 4,
    ERROR_DOWNLOAD = 5,
    ERROR_EXTRACT = 6,
    ERROR_COMPRESSED_SIZE = 7,
    ERROR_INVALID_FILE = 8,
    ERROR_INVALID_SIZE = 9,
    ERROR_INDEX_SERVER = 10,
  };

  using LoggingHandler = config::LoggingHandler;

  // The application side of a run. Slot order is fixed; the scanner never calls Init.
  class DownloadHandler {
   public:
    virtual ~DownloadHandler() = default;
    virtual void Init() = 0;
    virtual void OnFileBegin(const std::string& fileName) = 0;
    virtual void OnProgress(int32_t byteCount) = 0;
    // 0 when applied, otherwise the ScannerError to report (5, 6 or 7). `data` is only read.
    virtual int32_t ApplyFile(const std::string& targetName, int32_t version, const uint8_t* data,
                              size_t dataSize, const std::string& checksum, int32_t size,
                              int32_t local, bool recovery) = 0;
    virtual void Finish(bool completed) = 0;
    // True when the installed file has that size and checksum; `result` is only logged.
    virtual bool CheckFile(const std::string& name, const std::string& checksum, int32_t size,
                           bool packedOnly, std::string& result) = 0;
    virtual bool FinishRepacking(bool succeeded) = 0;
  };

  // The figures the status display shows, all read at one moment (see GetProgress()).
  struct Progress {
    ScannerState state = STATE_IDLE;
    ScannerError error = ERROR_NONE;
    int32_t fileIndex = 0;
    int32_t fileCount = 0;
    int32_t fileDownloadSize = 0;  // the download size of the entry at fileIndex, 0 outside
    std::string fileName;          // the entry at fileIndex, empty outside the list
    int32_t currentFileBytes = 0;
    int32_t downloadedBytes = 0;
    int32_t totalBytes = 0;
    int32_t checkIndex = 0;
    int32_t checkLineCount = 0;
    std::string checkName;  // the check line at checkIndex
    int32_t repackIndex = 0;
    int32_t repackNameCount = 0;
    std::string repackName;  // the repack name at repackIndex
  };

  UpdateScanner(platform::Env& env, Network& network,
                uint32_t replyIdleLimitMs = kReplyIdleLimitMs);
  ~UpdateScanner();
  UpdateScanner(const UpdateScanner&) = delete;
  UpdateScanner& operator=(const UpdateScanner&) = delete;

  // ---- operations (UI thread) ----
  // Both reset the scanner and start their run; the patch-info run also takes in corrupted.txt.
  // They answer true; a worker that cannot be created ends the run in state STATE_ERROR.
  bool StartQueryPatchInfo(const ScanTarget& target);
  bool StartChecking(const ScanTarget& target);
  // Resumes at the current fileIndex; resets nothing.
  void StartDownload();
  // Resets the scanner and runs RepackingThread over `fileSystem` on the worker (state
  // STATE_REPACK_STARTING, then 7 and 8 from the run). False, with state STATE_REPACK_DONE,
  // when the worker cannot be created.
  bool StartRepacking(storage::PackedArchive* fileSystem, bool compress);
  void Cancel();
  // Blocks until no run is under way or `timeout` has passed; true when no run is under way.
  bool WaitForRunEnd(std::chrono::milliseconds timeout);
  // Joins the worker when its run has ended, without waiting and without cancelling; false while
  // a run is still under way. For owners that are going away and leave a running run alone.
  bool JoinIfEnded();
  void Reset();
  void BuildLauncherToolsName();

  // ---- transitions of the user interface (UI thread) ----
  // Moves a finished step on: `from` becomes `to` when the state is still `from`; false otherwise.
  bool Advance(ScannerState from, ScannerState to);
  // A failure found outside the runs (the start page could not be loaded): records `code` and
  // STATE_ERROR unless an error is recorded already. A run still under way is cancelled: it ends
  // at its next check and its remaining moves are refused. A later StartDownload (the resume)
  // lowers the cancel flag again. True when the failure was recorded.
  bool FailFromOutside(ScannerError code);

  // The one log entry point: passes level, format and typed arguments to the logging handler.
  template <class... Args>
  void Log(int level, std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      LogArgs(level, format, {});
    } else {
      const config::FormatArg list[] = {config::FormatArg(args)...};
      LogArgs(level, format, config::FormatArgs(list, sizeof...(Args)));
    }
  }
  void LogArgs(int level, std::string_view format, config::FormatArgs args);

  // ---- accessors (any thread) ----
  Progress GetProgress() const;
  std::string GetCurrentFileName() const;
  std::string GetCurrentCheckName() const;
  std::string GetCurrentRepackName() const;
  int32_t GetFileCount() const;
  int32_t GetFileDownloadSize(int32_t index) const;  // 0 outside the list
  std::vector<PatchFileEntry> GetFileList() const;
  int32_t GetCheckLineCount() const;
  int32_t GetRepackNameCount() const;
  std::vector<std::string> GetRepackNames() const;
  std::vector<std::string> GetServerList(const std::string& appName) const;
  std::map<std::string, std::vector<std::string>> GetServerLists() const;
  std::vector<std::string> GetCorruptedNames() const;
  uint32_t replyIdleLimitMs() const { return replyIdleLimitMs_; }
  // Set only while no run is under way.
  RunContext& context() { return context_; }

  // Repacking run's side of the lists.
  void ClearRepackNames();
  void AppendRepackName(const std::string& name);

  // ---- protocol (worker thread) ----
  // Each answers the reply text, or an empty text when cancelled, refused or failed. A drop, an
  // idle reply (error 2) or a reply beyond the list bounds of patch/protocol.h (kMaxListBytes,
  // kMaxListLines; error 3) also sets error and state STATE_ERROR and, when `failed` is given,
  // sets *failed: the run must then end without touching the scanner again (the UI may already
  // have started the next run).
  std::string RequestQuery(PatchServerConnection& connection, const std::string& appName,
                           int32_t version, bool* failed = nullptr);
  std::string RequestFileInfo(PatchServerConnection& connection, const std::string& appName,
                              const std::vector<std::string>& names, bool* failed = nullptr);
  std::string RequestCheckList(PatchServerConnection& connection, const std::string& appName,
                               int32_t version, bool* failed = nullptr);
  void ParseReply(const std::string& appName, const std::string& reply, bool clearOnLauncher,
                  int32_t local, int32_t recovery);
  // The duplicate rule, then appends; an entry beyond kMaxEntriesPerFileName of its name is
  // dropped, the first such logged at level 3.
  void AddFileEntry(PatchFileEntry entry);
  // The download run's byte counting; each moves its figures together under the lock.
  void AddFileBytes(int32_t count);         // bytes of the current file arrived
  void TakeBackFileBytes(int32_t written);  // the current file failed: its bytes are not done
  void NextFile(int32_t skippedBytes = 0);  // on to the next entry (a skipped one counts done)
  void SetServerList(const std::string& appName, const std::vector<std::string>& servers);

  // A run's own move to `next` (also the repacking run's, through its host); refused, answering
  // false, once the state is STATE_ERROR.
  bool SetRunState(ScannerState next);

  // ---- runs (thread procedures; each answers 0 and lets no exception out) ----
  int RunQuery();
  int RunChecking();
  int RunDownload();
  // Compares checkLines against the installed files; appends the names that fail to `failed`.
  void CompareCheckList(std::set<std::string>& seen, std::vector<std::string>& failed);
  // Copies every archive entry into fresh data files (the repacking run's body, RunRepacking of
  // storage/repacking.h over this scanner's fields).
  static bool DoRepacking(UpdateScanner* scanner, storage::PackedArchive* fileSystem,
                          bool compress);
  // The scanner as the repacking run sees it: give it to RepackingThread's argument.
  storage::RepackingHost& GetRepackingHost();

  // ---- fields ----
  std::atomic<DownloadHandler*> downloadHandler{nullptr};
  std::atomic<PatchInfoListener*> listener{nullptr};
  std::atomic<config::LoggingHandler*> loggingHandler{nullptr};
  std::atomic<bool> launcherUpdate{false};
  std::atomic<bool> continueQuery{false};
  std::string serverHost;
  std::atomic<int32_t> serverPort{3516};
  std::string appName;
  std::string launcherFileName;
  std::string launcherToolsName;
  std::atomic<int32_t> queryMainVersion{0};
  std::atomic<int32_t> queryLauncherVersion{0};
  std::atomic<int32_t> queryLocalVersion{0};
  std::atomic<int32_t> totalBytes{0};
  std::atomic<int32_t> downloadedBytes{0};
  std::atomic<int32_t> currentFileBytes{0};
  std::atomic<ScannerState> state{STATE_IDLE};
  std::atomic<bool> cancel{false};
  std::atomic<ScannerError> error{ERROR_NONE};
  std::atomic<int32_t> fileIndex{0};
  std::atomic<bool> continueOnError{false};
  std::atomic<int32_t> checkIndex{0};
  std::atomic<int32_t> maxFailedCount{500};
  std::atomic<int32_t> repackIndex{0};

 private:
  // Takes in the trimmed non-empty lines of corrupted.txt and deletes the file.
  void ReadCorruptedNames();
  // Sets error, then state STATE_ERROR, under the lock; a failure already recorded stays.
  void Fail(ScannerError code);
  // A start operation's move to `next`, whatever the state was.
  void SetStartState(ScannerState next);
  // Empties fileList_ and its name index; the caller holds listMutex_.
  void ClearFileListLocked();
  std::string ReadTextReply(PatchServerConnection& connection, bool* failed);
  // Connects to serverHost:serverPort. On failure logs the address when `logFailure`, ends the
  // run with ERROR_CONNECT and answers false.
  bool ConnectToServer(PatchServerConnection& connection, bool logFailure);
  // How a reply read ended: its reader finished it, the peer dropped or idled out, or cancel.
  enum class ReplyEnd : int;
  // Reads pieces of a reply until `onData(data, size)` returns true (finished) or it ends early.
  template <class OnData>
  ReplyEnd PollReply(PatchServerConnection& connection, OnData onData);
  // Logs an unfinished reply; a drop or idle limit also sets *failed and ends the run.
  void EndUnfinishedReply(ReplyEnd end, bool* failed);
  // Runs `body`; an exception out of it is logged and ends the run with `code`.
  int RunGuarded(ScannerError code, int (UpdateScanner::*body)());
  int QueryForms();       // RunQuery's body
  int CheckForms();       // RunChecking's body
  int DownloadEntries();  // RunDownload's body
  // Joins the previous run's thread, then runs `body` on a new worker; false when no thread
  // could be created.
  bool StartWorker(std::function<void()> body);
  // Waits for the running run to end, then joins its thread.
  void JoinWorker();
  // Reset, take the target and the installed versions, set `busyState`.
  void BeginScan(const ScanTarget& target, ScannerState busyState);

  const uint32_t replyIdleLimitMs_;
  RunContext context_;
  std::unique_ptr<ScannerRepackingHost> repackingHost_;
  // The worker: runMutex_ guards running_ and worker_; runEnded_ is told when a run ends.
  std::mutex runMutex_;
  std::condition_variable runEnded_;
  bool running_ = false;
  std::thread worker_;
  mutable std::mutex listMutex_;  // guards the lists below and the progress snapshot
  std::map<std::string, std::vector<std::string>> serverLists_;
  std::vector<std::string> corruptedNames_;
  std::vector<PatchFileEntry> fileList_;
  // fileList_'s positions by file name; `full` once an entry of the name was turned away.
  struct NamedEntries {
    std::vector<size_t> positions;
    bool full = false;
  };
  std::unordered_map<std::string, NamedEntries> entriesByName_;
  std::vector<std::string> checkLines_;
  std::vector<std::string> repackNames_;
};

using ScannerState = UpdateScanner::ScannerState;
using ScannerError = UpdateScanner::ScannerError;

}  // namespace patch

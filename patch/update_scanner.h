// UpdateScanner: the patch-client engine. One instance lives for the whole process.
//
// What a caller may rely on:
//  - Threads. The start operations, Cancel, Reset and the accessors are called on the user-
//    interface thread. Each start operation runs its work on one new detached worker thread;
//    the launcher starts a run only while no run is busy. The handlers are called on the worker.
//  - Polling. Every scalar field is a std::atomic and may be read (and, where the controller's
//    transitions say so, written) from the UI thread at any time. The lists (file list, check
//    lines, repack names, server lists, corrupted names) are private; the accessors below take a
//    mutex that the worker holds while it changes them, so a reader sees a whole list.
//  - Plain texts (appName, serverHost, launcherFileName, launcherToolsName) are written only by
//    the start operations before the worker starts and are read by the worker; never write them
//    while a run is busy.
//  - Failures of a run set `error` first and then `state` STATE_ERROR; nothing throws out. Each
//    run's entry point catches whatever its body or a handler raises (std::bad_alloc included)
//    and ends the run with error 3 (patch-info and checking runs) or 5 (download run).
//  - Cancel sets `cancel` and blocks until no run is busy (10 ms polls).
//  - Handlers and the listener are not owned and must outlive every run.
//  - The reply idle limit is 60000 ms; only tests pass a shorter one to the constructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/format.h"
#include "config/logging_handler.h"
#include "patch/protocol.h"

class XSyncStreamConnection;
class KPackingFileSystem;
class RepackingHost;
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

  using LoggingHandler = ::LoggingHandler;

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

  explicit UpdateScanner(uint32_t replyIdleLimitMs = kReplyIdleLimitMs);
  ~UpdateScanner();
  UpdateScanner(const UpdateScanner&) = delete;
  UpdateScanner& operator=(const UpdateScanner&) = delete;

  // ---- operations (UI thread) ----
  bool StartQueryPatchInfo(const std::string& appName, const std::string& serverHost,
                           const std::string& launcherFileName, int32_t serverPort);
  bool StartChecking(const std::string& appName, const std::string& launcherFileName,
                     const std::string& serverHost, int32_t serverPort);
  // Resumes at the current fileIndex; resets nothing.
  void StartDownload();
  void Cancel();
  void Reset();
  void BuildLauncherToolsName();

  // The one log entry point: passes level, format and typed arguments to the logging handler.
  template <class... Args>
  void Log(int level, std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      LogArgs(level, format, {});
    } else {
      const FormatArg list[] = {FormatArg(args)...};
      LogArgs(level, format, FormatArgs(list, sizeof...(Args)));
    }
  }
  void LogArgs(int level, std::string_view format, FormatArgs args);

  // ---- accessors (any thread) ----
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

  // Repacking run's side of the lists.
  void ClearRepackNames();
  void AppendRepackName(const std::string& name);

  // ---- protocol (worker thread) ----
  // Each answers the reply text, or an empty text when cancelled, refused or failed. A drop, an
  // idle reply (error 2) or a reply beyond the list bounds of patch/protocol.h (kMaxListBytes,
  // kMaxListLines; error 3) also sets error and state STATE_ERROR and, when `failed` is given,
  // sets *failed: the run must then end without touching the scanner again (the UI may already
  // have started the next run).
  std::string RequestQuery(XSyncStreamConnection& connection, const std::string& appName,
                           int32_t version, bool* failed = nullptr);
  std::string RequestFileInfo(XSyncStreamConnection& connection, const std::string& appName,
                              const std::vector<std::string>& names, bool* failed = nullptr);
  std::string RequestCheckList(XSyncStreamConnection& connection, const std::string& appName,
                               int32_t version, bool* failed = nullptr);
  void ParseReply(const std::string& appName, const std::string& reply, bool clearOnLauncher,
                  int32_t local, int32_t recovery);
  void AddFileEntry(PatchFileEntry entry);
  void SetServerList(const std::string& appName, const std::vector<std::string>& servers);

  // ---- runs (thread procedures; each answers 0 and lets no exception out) ----
  int query_patch_info();
  int check_files();
  int download_file();
  // Compares checkLines against the installed files; appends the names that fail to `failed`.
  void CompareCheckList(std::set<std::string>& seen, std::vector<std::string>& failed);
  // Copies every archive entry into fresh data files (the repacking run's body, RunRepacking of
  // storage/repacking.h over this scanner's fields).
  static bool DoRepacking(UpdateScanner* scanner, KPackingFileSystem* fileSystem, bool compress);
  // The scanner as the repacking run sees it: give it to RepackingThread's argument.
  RepackingHost& GetRepackingHost();

  // ---- fields ----
  std::atomic<DownloadHandler*> downloadHandler{nullptr};
  std::atomic<PatchInfoListener*> listener{nullptr};
  std::atomic<LoggingHandler*> loggingHandler{nullptr};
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
  // Sets error, then state STATE_ERROR.
  void Fail(ScannerError code);
  std::string ReadTextReply(XSyncStreamConnection& connection, bool* failed);
  // Runs `body`; an exception out of it is logged and ends the run with `code`.
  int RunGuarded(ScannerError code, int (UpdateScanner::*body)());
  int query_forms();     // query_patch_info's body
  int check_forms();     // check_files's body
  int download_files();  // download_file's body
  bool IsBusy() const;

  const uint32_t replyIdleLimitMs_;
  std::unique_ptr<ScannerRepackingHost> repackingHost_;
  mutable std::mutex listMutex_;  // guards the lists below
  std::map<std::string, std::vector<std::string>> serverLists_;
  std::vector<std::string> corruptedNames_;
  std::vector<PatchFileEntry> fileList_;
  std::vector<std::string> checkLines_;
  std::vector<std::string> repackNames_;
};

using ScannerState = UpdateScanner::ScannerState;
using ScannerError = UpdateScanner::ScannerError;

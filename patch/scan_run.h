// What the scanner's runs share, and ScanRun, the base of each run.
//
// What a caller may rely on:
//  - A run is made on the user-interface thread from the scanner's settings of that moment
//    (target, handlers, options: copied) and its shared parts (context, progress, cancel token:
//    referenced, owned by the scanner), then runs on the scanner's worker.
//  - A run's failures end in the progress model (error first, then STATE_ERROR); nothing throws
//    out of a run's Run().
//  - Handlers and the listener are not owned and must outlive every run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "config/format.h"
#include "config/logging_handler.h"
#include "patch/network.h"
#include "patch/protocol.h"
#include "patch/run_reporter.h"
#include "patch/scan_progress.h"
#include "platform/env.h"

namespace patch {

class PatchServerConnection;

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
  // The same for a download that waits in the file `path` (`dataSize` bytes, already checked):
  // the download run hands every file over this way, so no download is ever in memory whole.
  // The run removes the file afterwards; the handler only reads it.
  virtual int32_t ApplyDownloadedFile(const std::string& targetName, int32_t version,
                                      const std::string& path, uint64_t dataSize,
                                      const std::string& checksum, int32_t size, int32_t local,
                                      bool recovery) = 0;
  virtual void Finish(bool completed) = 0;
  // True when the installed file has that size and checksum; `result` is only logged.
  virtual bool CheckFile(const std::string& name, const std::string& checksum, int32_t size,
                         bool packedOnly, std::string& result) = 0;
  virtual bool FinishRepacking(bool succeeded) = 0;
};

// Where a run asks and what is installed there: the application name, the patch server, the
// launcher's own file name (its "_TOOLS" form is derived from it) and the installed versions of
// A, A_TOOLS and A_LOCAL.
struct ScanTarget {
  std::string appName;
  std::string serverHost;
  std::string launcherFileName;
  int32_t serverPort = 3516;
  std::string launcherToolsName = {};  // derived by BuildLauncherToolsName
  int32_t mainVersion = 0;
  int32_t launcherVersion = 0;
  int32_t localVersion = 0;

  // The launcher's "_TOOLS" name: the suffix before the extension; unchanged without a dot.
  void BuildLauncherToolsName();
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

// Who hears of a run: the application's handler, the observer of a query and the log.
struct RunHandlers {
  DownloadHandler* download = nullptr;
  PatchInfoListener* listener = nullptr;
  config::LoggingHandler* log = nullptr;
};

// How a run treats failures.
struct RunOptions {
  bool continueOnError = false;  // a download passes over a failed file
  int32_t maxFailedCount = 500;  // more broken or corrupted files end the run

  // A configured count only raises the limit; a negative result falls back to 500.
  void RaiseMaxFailedCount(int32_t count) {
    const int32_t raised = std::max(maxFailedCount, count);
    maxFailedCount = raised < 0 ? 500 : raised;
  }
};

// Sends `format` and its typed arguments to `handler` (none: dropped).
void LogArgsTo(config::LoggingHandler* handler, int level, std::string_view format,
               config::FormatArgs args);
template <class... Args>
void LogTo(config::LoggingHandler* handler, int level, std::string_view format,
           const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    LogArgsTo(handler, level, format, {});
  } else {
    const config::FormatArg list[] = {config::FormatArg(args)...};
    LogArgsTo(handler, level, format, config::FormatArgs(list, sizeof...(Args)));
  }
}

// The pieces of one run: its settings and the scanner's shared parts.
struct RunSetup {
  RunContext& context;
  ScanProgress& progress;
  CancelToken& cancel;
  ScanTarget target;
  RunHandlers handlers;
  RunOptions options;
  uint32_t replyIdleLimitMs = kReplyIdleLimitMs;
};

// The base of the query, checking and download runs (and the repacking run's host): the patch
// protocol's requests and replies, the file list's rules and the log.
class ScanRun : public ScannerCodes {
 public:
  explicit ScanRun(RunSetup setup) : s_(std::move(setup)) {}
  virtual ~ScanRun() = default;

  template <class... Args>
  void Log(int level, std::string_view format, const Args&... args) {
    LogTo(s_.handlers.log, level, format, args...);
  }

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

  const RunSetup& setup() const { return s_; }
  ScanProgress& progress() { return s_.progress; }
  bool cancelled() const { return s_.cancel.raised(); }
  RunReporter* reporter() const { return s_.context.reporter; }
  platform::Env& env() { return s_.context.env; }

 protected:
  // Connects to the target's server. On failure logs the address when `logFailure`, ends the
  // run with ERROR_CONNECT and answers false.
  bool ConnectToServer(PatchServerConnection& connection, bool logFailure);
  // Runs `body`; an exception out of it is logged and ends the run with `code`.
  template <class Body>
  void RunGuarded(ScannerError code, Body body);
  void Fail(ScannerError code) { s_.progress.Fail(code); }

  RunSetup s_;

 private:
  // How a reply read ended: its reader finished it, the peer dropped or idled out, or cancel.
  enum class ReplyEnd : int;
  template <class OnData>
  ReplyEnd PollReply(PatchServerConnection& connection, OnData onData);
  void EndUnfinishedReply(ReplyEnd end, bool* failed);
  std::string ReadTextReply(PatchServerConnection& connection, bool* failed);
  // Logs what stopped a run; ends it with `code`.
  void EndStopped(ScannerError code, const std::string& what);
};

template <class Body>
void ScanRun::RunGuarded(ScannerError code, Body body) {
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    // Copying the text may itself fail without memory; the run still ends below.
    try {
      what = e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  EndStopped(code, what);
}

}  // namespace patch

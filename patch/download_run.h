// Pieces of the download run that the run shares with its tests: the sink writing a download to
// its ".part" file, the per-run cache of download servers and the player's opt-in resilience
// settings. Everything here belongs to the download run's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "patch/connection.h"
#include "patch/network.h"
#include "patch/release_manifest.h"
#include "patch/scan_run.h"
#include "patch/transfer.h"
#include "platform/files.h"

namespace patch {

// Writes one downloaded file to its ".part" file, summing its bytes (and taking their SHA-256
// when asked) and counting progress on the run's progress model. Refuses a piece once the run is
// cancelled, the file would outgrow its announced size, or the piece cannot be written.
class CheckedDownloadSink : public DownloadSink {
 public:
  // `part` is open for writing at its start and outlives the sink; `sha256` may be null.
  CheckedDownloadSink(ScanRun& run, int32_t downloadSize, platform::File& part,
                      Sha256Stream* sha256 = nullptr);
  // A fetch ahead of the run, on another thread: nothing is logged or counted (the run logs a
  // refusal with LogRefusal when it takes the file); `stop` stops it as a cancel would.
  CheckedDownloadSink(const std::atomic<bool>& cancel, const std::atomic<bool>& stop,
                      int32_t downloadSize, platform::File& part, Sha256Stream* sha256);
  ~CheckedDownloadSink() override = default;

  bool Write(const void* data, int size) override;
  bool IsCancelled() override;

  int32_t written() const { return written_; }
  uint32_t sum() const { return sum_; }
  std::string ChecksumText() const;

  // Why a piece was refused, as the run logs it.
  struct Refusal {
    enum class Kind { None, Cancelled, OverSize, WriteFailed } kind = Kind::None;
    int64_t after = 0;         // OverSize: the size the piece would have made
    int size = 0;              // WriteFailed: the piece
    platform::Status written;  // WriteFailed: why
  };
  const Refusal& refusal() const { return refusal_; }
  static void LogRefusal(ScanRun& run, int32_t downloadSize, const Refusal& refusal);

 private:
  bool Refuse(Refusal refusal);

  ScanRun* run_ = nullptr;
  const std::atomic<bool>* cancel_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
  int32_t downloadSize_;
  platform::File& part_;
  Sha256Stream* sha256_;
  int32_t written_ = 0;
  uint32_t sum_ = 0;
  Refusal refusal_;
};

// Where a download of `targetName` waits before it is applied: in the game folder (the working
// folder of the run), named after the target with ".part" added. A name with folders is
// flattened ("/" and backslash become "_"), so that the file never lands outside the game folder
// nor needs a folder that the apply has not made yet.
std::string PartFilePath(const std::string& targetName);

// One chosen download server of an application name form.
struct ServerRecord {
  std::string appName;
  std::string host;                    // host text with its scheme marker
  std::string basePath;                // "" or "/..." without a trailing "/"
  MirrorTransfer* transfer = nullptr;  // owned by the cache's map
};

// The servers chosen during one download run. Forms whose servers share a host text share one
// transfer object, made through `network`.
struct ServerCache {
  ServerCache(Network& network, uint32_t seed) : network(network), random(seed) {}

  Network& network;
  std::deque<ServerRecord> records;  // deque: records keep their addresses
  std::map<std::string, std::unique_ptr<MirrorTransfer>> transfers;
  std::minstd_rand random;
  const std::atomic<bool>* cancel = nullptr;  // the run's; stops the transfers' waits
};

// Splits a server text into host (up to the first "/") and base path (one trailing "/" removed).
void SplitServerText(const std::string& server, std::string& host, std::string& basePath);
ServerRecord* FindServerRecord(ServerCache& cache, const std::string& appName);
// The record of `appName`: found, or made from a server whose host already has a transfer
// object, or from a randomly chosen server with a new transfer object. Null when none could be
// made.
// With `tryOthers`, a randomly chosen server that gives no transfer object is followed by the
// others in list order (cyclically) until one does.
ServerRecord* GetServerRecord(const std::string& appName, const std::vector<std::string>& servers,
                              ServerCache& cache, bool tryOthers = false);
// Mirror fallback: moves `record` to the first server listed after its current one (cyclically)
// that gives a transfer object, reusing the cache's object of a host that has one. At most
// servers.size() - 1 servers are tried; false when none serves (the record is then unchanged).
bool MoveToNextServer(ServerRecord& record, const std::vector<std::string>& servers,
                      ServerCache& cache);

// The opt-in resilience of a download run, read once at its start. Defaults (0, 0) keep the run
// exactly as without them: the first failed file ends the run (or is passed over with
// download.continue) and the form's server never changes.
//   download.retry            re-fetches of a failed or damaged file (transfer failure, size or
//                             checksum mismatch), each after a back-off; 0..kMaxDownloadRetries
//   download.mirror_fallback  1: a server that fails a file hands over to the next listed one,
//                             which then serves the form's later files as well
//   download.retry_backoff_ms first back-off; it doubles per retry up to kMaxRetryDelayMs
//   download.continue         1: a file that still fails is passed over and the run goes on
//                             (never with update.public_key: a refused file ends the run)
//   download.connections      transfers in flight at once, 1..kMaxDownloadConnections; above 1
//                             later files are fetched ahead into their ".part" files while the
//                             run still applies (and judges) them one at a time in list order
//   download.ahead_bytes      the announced bytes fetched ahead and not yet applied, at most;
//                             a worker waits before a file that would pass it (a larger file is
//                             still fetched, alone)
struct DownloadResilience {
  bool continueAfterFailure = false;
  int32_t retries = 0;
  bool mirrorFallback = false;
  uint32_t backoffBaseMs = 1000;
  int32_t connections = 1;
  uint64_t aheadBytes = uint64_t{64} << 20;
};
inline constexpr int32_t kMaxDownloadRetries = 10;
inline constexpr int32_t kMaxDownloadConnections = 16;
inline constexpr int32_t kMinAheadBytes = 64 << 10;
inline constexpr int32_t kMaxAheadBytes = 1 << 30;
inline constexpr uint32_t kMaxRetryDelayMs = 8000;
DownloadResilience ReadDownloadResilience();
// The back-off before retry number `retry` (1, 2, ...): base, 2 x base, 4 x base, ... capped.
uint32_t RetryDelayMs(uint32_t baseMs, int32_t retry);

// The download run: fetches every entry of the file list from the fileIndex on, verifies it and
// hands it to the handler; ends in STATE_COMPLETED (the handler's Finish told whether every
// entry was done) or STATE_ERROR with fileIndex still naming the failed entry.
class DownloadRun : public ScanRun {
 public:
  using ScanRun::ScanRun;
  // The worker's procedure; lets nothing out.
  void Run();

 private:
  // Why the run ended early; DownloadFailureCode gives each its ScannerError.
  enum class End {
    Finished,      // went through the list (or was cancelled between files)
    Stopped,       // cancelled while choosing a server: nothing more is recorded
    NoServerList,  // a form without download servers
    NoServer,      // no download server of a form could be reached
    ReleaseCheck,  // the signed release refused the list or the key setting is invalid
    NoDiskSpace,   // the rest of the list does not fit
    FileFailed,    // a file failed for good: its code is fileFailure_
  };
  ScannerError DownloadFailureCode(End end) const;
  End DownloadEntries();

  ScannerError fileFailure_ = ERROR_NONE;
};

}  // namespace patch

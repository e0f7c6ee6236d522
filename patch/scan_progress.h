// ScanProgress: what the scanner's runs have done so far, behind one lock.
//
// What a caller may rely on:
//  - Every figure (state, error, the indexes, the byte counters) and every list (file list, check
//    lines, repack names, server lists, corrupted names) lives here under one mutex; each method
//    takes it once, so a figure moved together with another (a file done, a failed file's bytes
//    taken back) is never seen half-moved, and Snapshot() hands the faces one Progress of one
//    moment.
//  - State and error change only through the transitions below. A failed run stays failed: once
//    the state is STATE_ERROR only Begin (a start operation) or Reset moves it, so a run that is
//    still ending cannot overwrite a failure. Fail keeps the first error.
//  - Any thread may call any method. WaitForStateChange wakes as soon as the state moves, so a
//    face can act on a finished step at once instead of at its next tick.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "patch/protocol.h"

namespace patch {

// The scanner's states and error codes; UpdateScanner names them as its own members.
struct ScannerCodes {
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

  // Code 2 is ERROR_TIMED_OUT: <windows.h> makes ERROR_TIMEOUT a macro.
  enum ScannerError : int32_t {
    ERROR_NONE = 0,
    ERROR_CONNECT = 1,
    ERROR_TIMED_OUT = 2,
    ERROR_DISCONNECTED = 3,
    ERROR_CANCELED = 4,
    ERROR_DOWNLOAD = 5,
    ERROR_EXTRACT = 6,
    ERROR_COMPRESSED_SIZE = 7,
    ERROR_INVALID_FILE = 8,
    ERROR_INVALID_SIZE = 9,
    ERROR_INDEX_SERVER = 10,
  };

  // The states a run is in while it works; in any other, the run that set it has made its last
  // move (or none runs).
  static constexpr bool IsRunState(ScannerState state) {
    switch (state) {
      case STATE_QUERYING:
      case STATE_CHECK_QUERYING:
      case STATE_CHECKING:
      case STATE_REPACK_STARTING:
      case STATE_REPACKING:
      case STATE_DOWNLOADING: return true;
      default: return false;
    }
  }
};

// The figures the status display shows, all read at one moment.
struct Progress {
  ScannerCodes::ScannerState state = ScannerCodes::STATE_IDLE;
  ScannerCodes::ScannerError error = ScannerCodes::ERROR_NONE;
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
  std::string repackName;       // the repack name at repackIndex
  bool launcherUpdate = false;  // the query found a newer launcher: only it is fetched
  bool continueQuery = false;   // the server said there is more to ask for
};

// The player's (or the user interface's) wish to stop the run under way. Runs poll it; the
// transfers and the waits watch flag().
class CancelToken {
 public:
  void Raise() { flag_ = true; }
  void Lower() { flag_ = false; }
  bool raised() const { return flag_.load(); }
  const std::atomic<bool>& flag() const { return flag_; }

 private:
  std::atomic<bool> flag_{false};
};

class ScanProgress : public ScannerCodes {
 public:
  // `cancel` is raised by FailFromOutside when a run is under way; it outlives this object.
  explicit ScanProgress(CancelToken& cancel) : cancel_(cancel) {}
  ScanProgress(const ScanProgress&) = delete;
  ScanProgress& operator=(const ScanProgress&) = delete;

  Progress Snapshot() const;

  // ---- state and error ----
  // Everything back to its start: idle, no error, zero figures, empty lists except the corrupted
  // names (they are taken in before a query resets).
  void Reset();
  // A start operation's move to `next`, whatever the state was.
  void Begin(ScannerState next);
  // A run's own move to `next`; refused, answering false, once the state is STATE_ERROR.
  bool SetRunState(ScannerState next);
  // Records `code` and STATE_ERROR; a failure already recorded stays.
  void Fail(ScannerError code);
  // Moves a finished step on: `from` becomes `to` when the state is still `from`; false otherwise.
  bool Advance(ScannerState from, ScannerState to);
  // A failure found outside the runs: records `code` and STATE_ERROR unless an error is recorded
  // already, and raises the cancel token when a run is under way. True when recorded.
  bool FailFromOutside(ScannerError code);
  ScannerState state() const;
  ScannerError error() const;
  // Blocks until the state is other than `seen` or `limit` has passed; answers the state then.
  ScannerState WaitForStateChange(ScannerState seen, std::chrono::milliseconds limit) const;

  // ---- the download run's figures ----
  void AddFileBytes(int32_t count);         // bytes of the current file arrived
  void TakeBackFileBytes(int32_t written);  // the current file failed: its bytes are not done
  void NextFile(int32_t skippedBytes = 0);  // on to the next entry (a skipped one counts done)
  int32_t fileIndex() const;
  // Where the next download run starts (any value: the accessors answer empty outside the list).
  void SetFileIndex(int32_t index);
  // The entry at fileIndex and whether it is the last one; false past the list's end.
  bool CurrentEntry(PatchFileEntry& entry, bool& last) const;
  // Bytes the list from fileIndex on puts on disk: each file at the larger of its two sizes.
  uint64_t RemainingDiskBytes() const;

  // ---- the file list ----
  // What the duplicate rule decided for one earlier entry of the same name.
  struct Decision {
    int32_t oldLocal, oldVersion;
    bool newWins;
  };
  enum class Admission { Admitted, TurnedAway, FirstTurnedAway };
  // The duplicate rule: of `entry` and each earlier entry of its name, the newer or more local
  // one wins and the other is marked skipped. An entry beyond kMaxEntriesPerFileName of its name
  // is turned away.
  Admission AdmitFileEntry(PatchFileEntry& entry, std::vector<Decision>& decisions);
  // Appends an admitted entry and adds its download size to the total.
  void AppendFileEntry(PatchFileEntry entry);
  // Empties the file list; with `total` the total bytes too.
  void ClearFileList(bool total);
  std::vector<PatchFileEntry> FileList() const;
  int32_t FileCount() const;
  int32_t FileDownloadSize(int32_t index) const;  // 0 outside the list

  // ---- the other lists ----
  void SetServerList(const std::string& appName, const std::vector<std::string>& servers);
  std::vector<std::string> ServerList(const std::string& appName) const;
  std::map<std::string, std::vector<std::string>> ServerLists() const;
  void AddCorruptedNames(const std::vector<std::string>& names);
  void ClearCorruptedNames();
  std::vector<std::string> CorruptedNames() const;
  // New check lines; the check index goes back to 0.
  void SetCheckLines(std::vector<std::string> lines);
  std::vector<std::string> CheckLines() const;
  void NextCheckLine();
  void SetCheckIndex(int32_t index);
  void ClearRepackNames();
  void AppendRepackName(const std::string& name);
  std::vector<std::string> RepackNames() const;
  void SetRepackIndex(int32_t index);

  // ---- what the query found ----
  void SetLauncherUpdate(bool value);
  bool launcherUpdate() const;
  void SetContinueQuery();

 private:
  void ClearFileListLocked();
  // Every change of state_ goes through here, under mutex_, so that waiters hear of it.
  void MoveLocked(ScannerState next);

  CancelToken& cancel_;
  mutable std::mutex mutex_;
  mutable std::condition_variable stateMoved_;
  ScannerState state_ = STATE_IDLE;
  ScannerError error_ = ERROR_NONE;
  int32_t fileIndex_ = 0;
  // Counted in unsigned arithmetic: a hostile list may announce sizes that wrap.
  uint32_t currentFileBytes_ = 0;
  uint32_t downloadedBytes_ = 0;
  uint32_t totalBytes_ = 0;
  int32_t checkIndex_ = 0;
  int32_t repackIndex_ = 0;
  bool launcherUpdate_ = false;
  bool continueQuery_ = false;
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

}  // namespace patch

// Repacking: copies every archive entry, name by name, into fresh data files written without
// gaps ("data.00N.new") with a fresh index beside them ("data.000.new"); FinishRepacking then
// swaps the new files in (packing_swap.h) or throws them away.
//
// How the pieces meet:
//  - The update scanner (patch/) implements RepackingHost over its own fields and makes
//    `UpdateScanner::DoRepacking(scanner, fileSystem, compress)` call
//    RunRepacking(host, *fileSystem, compress).
//  - The controller starts the worker with RepackingThread(new RepackingThreadArgument{...}).
//    The thread runs RunRepacking, logs "Repacking failed." on failure, calls the host's
//    FinishRepacking (the download handler's FinishRepacking) when the host has a download handler
//    and logs "Repacking completed." when that answers true, then sets STATE_REPACK_DONE. No
//    exception leaves the thread: one thrown by the run (or by the host) ends the run as failed,
//    with the log line "Repacking stopped: <what>", and STATE_REPACK_DONE is still set.
//  - Platform failures that end a run (a ".new" file that cannot be created, written or synced,
//    a data file that cannot be opened) go to the host's ReportRepackError, which shows them;
//    the run's log lines are written first.
//  - The download handler implements FinishRepacking by calling the free FinishRepacking below with
//    the process-wide file system, which it destroys (the next Init opens the archive again).
//
// What a caller may rely on:
//  - RunRepacking is the only user of the file system while it runs; it reads `cancel` before
//    each entry. Entries are copied data file by data file in the order of their old offsets,
//    so each new data file keeps its entries' old order without the gaps; repackNames lists the
//    names in that order, so that repackNames[repackIndex] is the entry being copied.
//    Entries are read decompressed and written uncompressed unless `compress` is set
//    (then a block is kept only when it is shorter). Every entry keeps its stored name exactly
//    (plain or scrambled), since callers find entries by that name; a name the index cannot
//    hold (empty, over 255 bytes, a 0 byte) fails the run. Empty entries are copied as empty
//    entries. An entry that cannot be read (its range outside its data file, a block that
//    does not inflate to its announced size) fails the run with "\tRead packing file error:".
//  - A run that succeeds leaves a complete new set: "data.000.new" and all eight
//    "data.00N.new", empty where no entry went.
//  - Any failure before the swap leaves the old archive untouched and no ".new" file behind.
//  - FinishRepacking answers true only when the new archive is in place. A failed swap puts the
//    old files back; a crash at any moment leaves a set that the next OpenArchive completes.
//  - When it answers true the replaced files' names are gone; their space is freed by a
//    background thread afterwards (storage::WaitForOldFileRemoval waits for it). Replaced files
//    a crash left behind are removed by the next OpenArchive.
//  - The new files are on disk (synced) before FinishRepacking moves anything.
//  - No exception leaves RepackingThread. The storage layer opens no message box: the swap's
//    failures go to the reporter FinishRepacking is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/status.h"
#include "storage/packed_archive.h"
#include "storage/packing_swap.h"

namespace storage {

// The scanner's side of a repacking run: the few fields the run reads and writes.
class RepackingHost {
 public:
  static constexpr int32_t kStateRepacking = 7;   // STATE_REPACKING
  static constexpr int32_t kStateRepackDone = 8;  // STATE_REPACK_DONE

  virtual ~RepackingHost() = default;
  virtual bool IsRepackCancelled() = 0;                            // the cancel flag
  virtual void SetRepackState(int32_t state) = 0;                  // the state field
  virtual void ClearRepackNames() = 0;                             // empties repackNames
  virtual void AppendRepackName(const std::string& name) = 0;      // under the list lock
  virtual void SetRepackIndex(int32_t index) = 0;                  // repackIndex (progress)
  virtual void RepackLog(int level, const std::string& line) = 0;  // the scanner's Log, as text
  virtual bool HasDownloadHandler() = 0;
  virtual bool FinishRepacking(bool succeeded) = 0;  // the download handler's swap
  // The platform failure that ended the run, for the user (the launcher's system-error box).
  // A host without a user may leave it out.
  virtual void ReportRepackError(const platform::Status& failure) {}
  // Asked once before the first new file is made, with the archive's live bytes (the size of
  // the new data files). false ends the run as failed; the host tells the user why. A host
  // that does not check leaves it out.
  virtual bool HasRoomForRepacking(uint64_t liveBytes) { return true; }
};

// Allocated by the starter, deleted by RepackingThread.
struct RepackingThreadArgument {
  RepackingHost* host = nullptr;
  PackedArchive* fileSystem = nullptr;
  bool compress = false;
};

// Entry function of the repacking worker thread; answers 0.
int RepackingThread(RepackingThreadArgument* argument);

// The repacking run (the body of UpdateScanner::DoRepacking).
bool RunRepacking(RepackingHost& host, PackedArchive& fileSystem, bool compress);

// Writes the new data files and the new index of one run.
class RepackWriter {
 public:
  struct NewEntry {
    std::string name;  // scrambled
    uint32_t size = 0;
    uint32_t offset = 0;
    int dataFile = 0;  // 0..7
  };

  // Writes beside the archive, through the archive's Env.
  explicit RepackWriter(PackedArchive& fileSystem);
  ~RepackWriter();

  struct CopiedEntry {
    std::string name;
    uint32_t size = 0;
  };

  bool WriteEntry(const std::string& name, const uint8_t* bytes, uint32_t count, bool compress);
  // Appends the stored bytes of `source` from `offset` as the entries, one after the other in
  // the given order (each `size` bytes), with one copy in the kernel. All of them belong to the
  // same data file; false (nothing appended) otherwise.
  bool CopyEntries(const std::vector<CopiedEntry>& entries, const platform::File& source,
                   uint32_t offset);
  // Creates the ".new" data files no entry went to (empty), syncs them all, then writes, syncs
  // and closes "data.000.new".
  bool WriteIndex();
  void CloseDataFiles();
  const std::vector<NewEntry>& Entries() const { return entries_; }
  // Why the last failed call failed (with the ".new" file's path); ok when no platform call
  // failed (a name the index cannot hold, an output past the 32-bit offsets).
  const platform::Status& LastError() const { return error_; }

 private:
  platform::Env& env_;
  std::string root_;
  std::string indexFileName_;
  std::string dataFileBaseName_;
  std::vector<platform::File> outputs_;
  std::vector<uint64_t> written_;
  std::vector<uint64_t> kicked_;  // bytes of each output already sent towards the disk
  void KickWriteback(int dataFile);
  // The scrambled name and the output of a new entry; null when the name cannot be stored or
  // the output cannot be created.
  platform::File* OutputFor(const std::string& name, std::string& stored, int& dataFile);
  std::string NewDataPath(int dataFile) const;
  bool Fail(platform::SystemError error, std::string path);
  std::vector<NewEntry> entries_;
  platform::Status error_;
};

// The swap the download handler's FinishRepacking runs. Destroys the file system (its index is not
// saved) and leaves the pointer null; then, when `succeeded`, replaces the archive's files by the
// ".new" ones (through the archive's Env), else deletes them. Failures of the platform go to
// `report`, which the download handler shows; the run's own log lines go to `log` when it is
// given. True when the repacked archive is in place.
// `log` receives (level, line); the download handler passes the scanner's Log.
using RepackLog = std::function<void(int level, const std::string& line)>;
bool FinishRepacking(std::unique_ptr<PackedArchive>& fileSystem, bool succeeded,
                     const RepackLog& log = nullptr, const storage::SwapReporter& report = nullptr);

}  // namespace storage

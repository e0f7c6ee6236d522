#include "storage/packing_swap.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "storage/archive_format.h"

namespace storage {

namespace {

constexpr const char* kNew = ".new";
constexpr const char* kOld = ".old";

// Answers whether `status` is ok; a failure goes to the reporter first.
bool Reported(const platform::Status& status, const SwapReporter& report) {
  if (status.ok()) return true;
  if (report) report(status);
  return false;
}

// Step 3 for one data file, from whichever state it is in.
platform::Status SwapDataFile(platform::Env& env, const ArchiveFiles& files, int number) {
  std::string current = files.Data(number);
  std::string fresh = current + kNew;
  if (!env.Exists(fresh)) return platform::Status::Ok();  // already swapped
  if (env.Exists(current)) {
    if (platform::Status moved = env.Rename(current, current + kOld); !moved.ok()) return moved;
  }
  return env.Rename(fresh, current);
}

bool IsCommittedSwap(platform::Env& env, const ArchiveFiles& files) {
  std::string index = files.Index();
  return !env.Exists(index) && env.Exists(index + kOld) && env.Exists(index + kNew);
}

// Steps 3 and 4 from any state inside the committed swap.
platform::Status CompleteSwap(platform::Env& env, const ArchiveFiles& files) {
  for (int number = 1; number <= kDataFileCount; ++number) {
    if (platform::Status swapped = SwapDataFile(env, files, number); !swapped.ok()) return swapped;
  }
  // The data files' renames reach the disk before the index that refers to them; until the
  // folder is flushed a power loss may undo them.
  if (platform::Status synced = env.SyncFolder(files.root); !synced.ok()) return synced;
  std::string index = files.Index();
  if (platform::Status moved = env.Rename(index + kNew, index); !moved.ok()) return moved;
  return env.SyncFolder(files.root);
}

// Closes handed-over descriptors of unlinked files on background threads and counts those
// still open, for WaitForOldFileRemoval.
class BackgroundCloser {
 public:
  static BackgroundCloser& Instance() {
    // Never destroyed: a detached closing thread may still run while statics are torn down.
    static BackgroundCloser* instance = new BackgroundCloser;
    return *instance;
  }

  void Close(std::vector<platform::File> held) {
    if (held.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    try {
      std::thread([this, held = std::move(held)]() mutable noexcept {
        for (platform::File& file : held) file.Close();
        Finished();
      }).detach();
    } catch (...) {
      // No thread could be started: the files were closed here, with the function object that
      // held them.
      Finished();
    }
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void Finished() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace

std::string ArchiveFiles::Index() const { return root + indexName; }

std::string ArchiveFiles::Data(int number) const { return root + DataFileName(baseName, number); }

bool CleanupOldFiles(platform::Env& env, const ArchiveFiles& files, const SwapReporter& report) {
  auto remove = [&](const std::string& path) {
    env.ClearAttributes(path).IgnoreError();  // a missing file has none to clear
    platform::Status removed = env.Remove(path);
    return removed.kind() == platform::StatusKind::NotFound || Reported(removed, report);
  };
  if (!remove(files.Index() + kOld)) return false;
  for (int number = 1; number <= kDataFileCount; ++number) {
    if (!remove(files.Data(number) + kOld)) return false;
  }
  return true;
}

bool RemoveOldFiles(platform::Env& env, const ArchiveFiles& files, const SwapReporter& report,
                    OldIndex oldIndex) {
  std::vector<platform::File> held;
  bool whole = true;
  auto remove = [&](const std::string& path) {
    if (!env.Exists(path)) return;
    env.ClearAttributes(path).IgnoreError();  // the deletion tells whether it mattered
    // While a descriptor holds the file, unlinking it only drops the name; the blocks are freed
    // when the last descriptor closes. A file that cannot be held is simply unlinked. Where a
    // held file would stay listed until that close (Windows), it is not held: the deletion
    // frees it at once.
    platform::File holder;
    const bool holding = !platform::DeletedOpenFilesStayListed() &&
                         env.Open(path, platform::File::Mode::Read, holder).ok();
    platform::Status removed = env.Remove(path);
    if (removed.kind() == platform::StatusKind::NotFound) return;
    if (!Reported(removed, report)) {
      whole = false;
      return;
    }
    if (holding) held.push_back(std::move(holder));
  };
  if (oldIndex == OldIndex::Remove) remove(files.Index() + kOld);
  for (int number = 1; number <= kDataFileCount; ++number) remove(files.Data(number) + kOld);
  BackgroundCloser::Instance().Close(std::move(held));
  return whole;
}

void WaitForOldFileRemoval() { BackgroundCloser::Instance().Wait(); }

bool ApplyNewFiles(platform::Env& env, const ArchiveFiles& files, const SwapReporter& report) {
  std::string index = files.Index();
  auto require = [&](const std::string& path) {
    if (env.Exists(path)) return true;
    return Reported(platform::Status::FromSystem(platform::ErrnoError(ENOENT), path, "swap"),
                    report);
  };
  if (!require(index) || !require(index + kNew)) return false;
  // A data file that holds no entry need not exist (it counts as empty); its new form must.
  for (int number = 1; number <= kDataFileCount; ++number) {
    if (!require(files.Data(number) + kNew)) return false;
  }
  // The ".new" files' names must be on disk before the commit point refers to them.
  if (!Reported(env.SyncFolder(files.root), report)) return false;
  if (!Reported(env.Rename(index, index + kOld), report)) return false;
  if (!Reported(env.SyncFolder(files.root), report)) return false;
  return Reported(CompleteSwap(env, files), report);
}

bool RestoreOldFiles(platform::Env& env, const ArchiveFiles& files) {
  auto exists = [&env](const std::string& path) { return env.Exists(path); };
  auto rename = [&env](const std::string& from, const std::string& to) {
    return env.Rename(from, to).ok();
  };
  std::string index = files.Index();
  // Before the commit point nothing has moved. (The swap starts without any ".old" file, so
  // "data.000.old" marks a committed swap.)
  if (!exists(index + kOld)) return true;
  // Data files first, each moving its swapped-in file back to ".new" (not deleting it), so that
  // every intermediate state is still a committed swap; the index comes back last.
  bool whole = true;
  for (int number = 1; number <= kDataFileCount; ++number) {
    std::string current = files.Data(number);
    if (!exists(current + kOld)) {
      // Every ".new" existed at the commit point. A data file without ".old" and without
      // ".new" was swapped in where the old set had none: it goes back to ".new".
      if (exists(current) && !exists(current + kNew) && !rename(current, current + kNew)) {
        whole = false;
      }
      continue;
    }
    if ((exists(current) && !rename(current, current + kNew)) || !rename(current + kOld, current)) {
      whole = false;
    }
  }
  // The data files are back on disk before the old index that refers to them returns. With a
  // data file not restored (or not durably), the old index must not come back: the state stays
  // a committed swap, which the next opening completes.
  if (whole && !env.SyncFolder(files.root).ok()) whole = false;
  if (whole && exists(index + kOld)) {
    // The atomic replace keeps "data.000" present throughout.
    whole = rename(index + kOld, index) && env.SyncFolder(files.root).ok();
  }
  return whole;
}

void DeleteNewFiles(platform::Env& env, const ArchiveFiles& files) {
  // Most of them are usually not there; one that stays is deleted by the next opening.
  env.Remove(files.Index() + kNew).IgnoreError();
  for (int number = 1; number <= kDataFileCount; ++number) {
    env.Remove(files.Data(number) + kNew).IgnoreError();
  }
}

platform::Status RecoverArchiveFiles(platform::Env& env, const ArchiveFiles& files) {
  std::string index = files.Index();
  if (env.Exists(index)) {
    // A whole archive: a data file's ".old" is what a swap left when the process ended before
    // removing it. "data.000.old" is the previous index, which every save keeps. One that
    // cannot go now is tried again at the next opening.
    RemoveOldFiles(env, files, nullptr, OldIndex::Keep);
    return platform::Status::Ok();
  }
  if (IsCommittedSwap(env, files)) {
    if (platform::Status completed = CompleteSwap(env, files); !completed.ok()) return completed;
    RemoveOldFiles(env, files, nullptr);
    return platform::Status::Ok();
  }
  if (env.Exists(index + kOld)) {
    if (platform::Status moved = env.Rename(index + kOld, index); !moved.ok()) return moved;
    return env.SyncFolder(files.root);
  }
  return platform::Status::Ok();
}

RecoveredPaths PathsAfterRecovery(platform::Env& env, const ArchiveFiles& files) {
  RecoveredPaths paths;
  const std::string index = files.Index();
  const bool committed = IsCommittedSwap(env, files);
  if (env.Exists(index)) {
    paths.index = index;
  } else if (committed) {
    paths.index = index + kNew;
  } else if (env.Exists(index + kOld)) {
    paths.index = index + kOld;
  }
  for (int number = 1; number <= kDataFileCount; ++number) {
    const std::string current = files.Data(number);
    paths.data.push_back(committed && env.Exists(current + kNew) ? current + kNew : current);
  }
  return paths;
}

}  // namespace storage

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

bool Exists(const std::string& path) { return platform::FileExists(path); }

bool Rename(const std::string& from, const std::string& to, const SwapReporter& report) {
  if (platform::RenameFile(from, to)) return true;
  if (report) report(platform::LastFileError(), from);
  return false;
}

// Flushes the folder's entries; until then a power loss may undo the renames before it.
bool SyncFolder(const ArchiveFiles& files, const SwapReporter& report) {
  if (platform::SyncDirectory(files.root)) return true;
  if (report) report(platform::LastFileError(), files.root);
  return false;
}

// Step 3 for one data file, from whichever state it is in. Answers false when a rename failed.
bool SwapDataFile(const ArchiveFiles& files, int number, const SwapReporter& report) {
  std::string current = files.Data(number);
  std::string fresh = current + kNew;
  if (!Exists(fresh)) return true;  // already swapped
  if (Exists(current) && !Rename(current, current + kOld, report)) return false;
  return Rename(fresh, current, report);
}

bool IsCommittedSwap(const ArchiveFiles& files) {
  std::string index = files.Index();
  return !Exists(index) && Exists(index + kOld) && Exists(index + kNew);
}

// Steps 3 and 4 from any state inside the committed swap.
bool CompleteSwap(const ArchiveFiles& files, const SwapReporter& report) {
  for (int number = 1; number <= kDataFileCount; ++number) {
    if (!SwapDataFile(files, number, report)) return false;
  }
  // The data files' renames reach the disk before the index that refers to them.
  if (!SyncFolder(files, report)) return false;
  std::string index = files.Index();
  if (!Rename(index + kNew, index, report)) return false;
  return SyncFolder(files, report);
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

bool CleanupOldFiles(const ArchiveFiles& files, const SwapReporter& report) {
  auto remove = [&](const std::string& path) {
    platform::ClearAttributes(path);
    if (platform::DeleteFile(path)) return true;
    const platform::SystemError error = platform::LastFileError();
    if (error == platform::ErrnoError(ENOENT)) return true;
    if (report) report(error, path);
    return false;
  };
  if (!remove(files.Index() + kOld)) return false;
  for (int number = 1; number <= kDataFileCount; ++number) {
    if (!remove(files.Data(number) + kOld)) return false;
  }
  return true;
}

bool RemoveOldFiles(const ArchiveFiles& files, const SwapReporter& report, OldIndex oldIndex) {
  std::vector<platform::File> held;
  bool whole = true;
  auto remove = [&](const std::string& path) {
    if (!Exists(path)) return;
    platform::ClearAttributes(path);
    // While a descriptor holds the file, unlinking it only drops the name; the blocks are freed
    // when the last descriptor closes. A file that cannot be held is simply unlinked.
    platform::File holder;
    const bool holding = holder.Open(path, platform::File::Mode::Read);
    if (!platform::DeleteFile(path)) {
      const platform::SystemError error = platform::LastFileError();
      if (error == platform::ErrnoError(ENOENT)) return;
      whole = false;
      if (report) report(error, path);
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

bool ApplyNewFiles(const ArchiveFiles& files, const SwapReporter& report) {
  std::string index = files.Index();
  auto require = [&](const std::string& path) {
    if (Exists(path)) return true;
    if (report) report(platform::ErrnoError(ENOENT), path);
    return false;
  };
  if (!require(index) || !require(index + kNew)) return false;
  // A data file that holds no entry need not exist (it counts as empty); its new form must.
  for (int number = 1; number <= kDataFileCount; ++number) {
    if (!require(files.Data(number) + kNew)) return false;
  }
  // The ".new" files' names must be on disk before the commit point refers to them.
  if (!SyncFolder(files, report)) return false;
  if (!Rename(index, index + kOld, report)) return false;
  if (!SyncFolder(files, report)) return false;
  return CompleteSwap(files, report);
}

bool RestoreOldFiles(const ArchiveFiles& files) {
  std::string index = files.Index();
  // Before the commit point nothing has moved. (The swap starts without any ".old" file, so
  // "data.000.old" marks a committed swap.)
  if (!Exists(index + kOld)) return true;
  // Data files first, each moving its swapped-in file back to ".new" (not deleting it), so that
  // every intermediate state is still a committed swap; the index comes back last.
  bool whole = true;
  for (int number = 1; number <= kDataFileCount; ++number) {
    std::string current = files.Data(number);
    if (!Exists(current + kOld)) {
      // Every ".new" existed at the commit point. A data file without ".old" and without
      // ".new" was swapped in where the old set had none: it goes back to ".new".
      if (Exists(current) && !Exists(current + kNew) &&
          !platform::RenameFile(current, current + kNew)) {
        whole = false;
      }
      continue;
    }
    if ((Exists(current) && !platform::RenameFile(current, current + kNew)) ||
        !platform::RenameFile(current + kOld, current)) {
      whole = false;
    }
  }
  // The data files are back on disk before the old index that refers to them returns. With a
  // data file not restored (or not durably), the old index must not come back: the state stays
  // a committed swap, which the next opening completes.
  if (whole && !platform::SyncDirectory(files.root)) whole = false;
  if (whole && Exists(index + kOld)) {
    // The atomic replace keeps "data.000" present throughout.
    whole = platform::RenameFile(index + kOld, index) && platform::SyncDirectory(files.root);
  }
  return whole;
}

void DeleteNewFiles(const ArchiveFiles& files) {
  platform::DeleteFile(files.Index() + kNew);
  for (int number = 1; number <= kDataFileCount; ++number) {
    platform::DeleteFile(files.Data(number) + kNew);
  }
}

bool RecoverArchiveFiles(const ArchiveFiles& files) {
  std::string index = files.Index();
  if (Exists(index)) {
    // A whole archive: a data file's ".old" is what a swap left when the process ended before
    // removing it. "data.000.old" is the previous index, which every save keeps.
    RemoveOldFiles(files, nullptr, OldIndex::Keep);
    return true;
  }
  if (IsCommittedSwap(files)) {
    if (!CompleteSwap(files, nullptr)) return false;
    RemoveOldFiles(files, nullptr);
    return true;
  }
  if (Exists(index + kOld)) {
    return platform::RenameFile(index + kOld, index) && platform::SyncDirectory(files.root);
  }
  return true;
}

RecoveredPaths PathsAfterRecovery(const ArchiveFiles& files) {
  RecoveredPaths paths;
  const std::string index = files.Index();
  const bool committed = IsCommittedSwap(files);
  if (Exists(index)) {
    paths.index = index;
  } else if (committed) {
    paths.index = index + kNew;
  } else if (Exists(index + kOld)) {
    paths.index = index + kOld;
  }
  for (int number = 1; number <= kDataFileCount; ++number) {
    const std::string current = files.Data(number);
    paths.data.push_back(committed && Exists(current + kNew) ? current + kNew : current);
  }
  return paths;
}

}  // namespace storage

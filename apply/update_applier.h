// UpdateApplier: the launcher's side of an update run. The update scanner hands it every
// downloaded file (ApplyFile), asks it to verify installed files (CheckFile), and tells it when a
// run ends (Finish) or a repacking finished (FinishRepacking).
//
// What a caller may rely on:
//  - One instance for the process. Init runs on the user-interface thread (start-up, before a
//    checking or repacking run); every other slot runs on the worker thread of the current run,
//    one call at a time. The pending versions (patch/update_scanner.h) and LauncherUpdated
//    (apply/version_stamps.h) are written there and read by the controller after the run.
//  - ApplyFile answers 0 (applied), 5 (cannot be written or stored, or an unsafe name), 6
//    (checksum mismatch) or 7 (not a valid compressed block, or another size than announced;
//    for the launcher's own file and native files, a download of another size than announced).
//    The data passed in is only read.
//  - ApplyDownloadedFile applies a download that waits in a file (the ".part" beside its target)
//    with the same checks, log lines and answers, reading it in pieces: neither the download nor
//    its content is ever in memory whole. A file that cannot be read answers 5 and tells its
//    reason; one shorter than its given size is a damaged download (7). ApplyFile is the same
//    apply over the bytes in memory. Content is written while it is verified, into an archive
//    entry not yet committed or a ".new" not yet renamed, and put in place only once it passed:
//    a download refused at any check leaves the installation as it was.
//  - Names from the patch server are refused (level-3 log line, result 5, nothing written) unless
//    IsSafeRelativeName holds for the name as sent and for its plain form.
//  - Where files go, and where CheckFile looks: apply/install_place.h. CheckFile's results:
//    apply/installed_check.h.
//  - Replaced files are written to ".new", flushed, and renamed over the name.
//  - An empty packed file is stored as an empty archive entry and passes CheckFile like any
//    other; an archive entry that cannot be read never passes, whatever is announced.
//  - Nothing here shows anything: a failure of the system the player must be told of (a full
//    disk, a folder that cannot be made, the archive that cannot be opened) goes to `tell`, with
//    the Status and, where the player reads a sentence of its own, that sentence.
//  - Every call of the system goes through the Env given at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apply/installed_check.h"
#include "patch/update_scanner.h"
#include "platform/env.h"
#include "platform/status.h"

namespace storage {
class BlockSource;
class PackedArchive;
}  // namespace storage

namespace apply {

class UpdateApplier : public patch::UpdateScanner::DownloadHandler {
 public:
  explicit UpdateApplier(platform::Env& env) : env_(env), check_(env) {}

  // Slots, in order. Init opens the packed archive as OpenArchive does.
  void Init() override { OpenArchive(); }
  void OnFileBegin(const std::string& fileName) override {}
  void OnProgress(int32_t byteCount) override {}
  int32_t ApplyFile(const std::string& name, int32_t version, const uint8_t* data, size_t dataSize,
                    const std::string& checksum, int32_t announcedSize, int32_t isLocal,
                    bool isRecovery) override;
  int32_t ApplyDownloadedFile(const std::string& name, int32_t version, const std::string& path,
                              uint64_t size, const std::string& checksum, int32_t announcedSize,
                              int32_t isLocal, bool isRecovery) override;
  void Finish(bool completed) override;
  bool CheckFile(const std::string& name, const std::string& checksum, int32_t size,
                 bool packedOnly, std::string& result) override;
  bool FinishRepacking(bool succeeded) override;

  // Opens the shared packed archive unless it is open. False, after the log line and
  // kCannotOpenArchive to `tell`, when it cannot be opened: the caller decides whether the
  // launcher goes on.
  bool OpenArchive();
  static constexpr const char* kCannotOpenArchive = "Can't open data file.";

  // Fields (set by the controller before runs).
  std::string launcherFileName;  // the launcher's own executable as the patch server names it
  patch::UpdateScanner* log = nullptr;  // the handler's lines go through this scanner's Log
  bool localeVariants = false;  // country JP or US: storing a file removes its language variants
  // What the player must be told: `failure`, or `sentence` when it is not empty. Called on the
  // thread of the slot; unset: not told.
  std::function<void(const platform::Status& failure, const std::string& sentence)> tell;

 private:
  template <class... Args>
  void Log(int level, std::string_view format, const Args&... args) {
    if (log) log->Log(level, format, args...);
  }
  // The one apply of both forms: `size` bytes of download read from `source`; `readFailure`
  // answers why the source stopped (ok: its bytes ended early).
  int32_t ApplyDownload(const std::string& name, int32_t version, storage::BlockSource& source,
                        uint64_t size, const std::function<platform::Status()>& readFailure,
                        const std::string& checksum, int32_t announcedSize, int32_t isLocal,
                        bool isRecovery);
  // A launcher or native file: the download copied as it is; the answer as ApplyFile's.
  int32_t ApplyAsDownloaded(const InstallPlace& place, const std::string& name,
                            storage::BlockSource& source, uint64_t size,
                            const std::function<platform::Status()>& readFailure);
  // A packed file: inflated, verified and stored piece by piece; the answer as ApplyFile's.
  int32_t ApplyPacked(const InstallPlace& place, const std::string& name,
                      storage::BlockSource& source, uint64_t size,
                      const std::function<platform::Status()>& readFailure,
                      const std::string& checksum, int32_t announcedSize);
  friend class LooseTarget;
  friend class ArchiveTarget;
  // Moves the freshly written file into `folder` of the working directory.
  bool MoveIntoFolder(const InstallPlace& place);
  InstallPlace Locate(const std::string& name) const;
  void Tell(const platform::Status& failure, const std::string& sentence = {});
  void TellStorageFailure(const platform::Status& failure);

  platform::Env& env_;
  InstalledFileCheck check_;
};

}  // namespace apply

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
//  - Names from the patch server are refused (level-3 log line, result 5, nothing written) unless
//    IsSafeRelativeName holds for the name as sent and for its plain form.
//  - Where files go: the launcher's own file and native files to the game folder (GamePath());
//    HackShield-list files then into "HackShield/" and Miles-list files into "Redist/" of the
//    working directory; "mp3"/"raw" files to <game folder>/Resource/<name>; everything else into
//    the packed archive of the working directory. CheckFile looks in exactly those places.
//  - Replaced files are written to ".new", flushed, and swapped in through ".old".
//  - An empty packed file is stored as an empty archive entry and passes CheckFile like any
//    other; an archive entry that cannot be read never passes, whatever is announced.
//  - Init ends the process with exit code -1 when the archive cannot be opened (after a box).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patch/update_scanner.h"

namespace storage {
class PackedArchive;
}

namespace apply {

class UpdateApplier : public patch::UpdateScanner::DownloadHandler {
 public:
  UpdateApplier() = default;

  // Slots, in order. Init opens the packed archive as OpenArchive does.
  void Init() override { OpenArchive(); }
  void OnFileBegin(const std::string& fileName) override {}
  void OnProgress(int32_t byteCount) override {}
  int32_t ApplyFile(const std::string& name, int32_t version, const uint8_t* data, size_t dataSize,
                    const std::string& checksum, int32_t announcedSize, int32_t isLocal,
                    bool isRecovery) override;
  void Finish(bool completed) override;
  bool CheckFile(const std::string& name, const std::string& checksum, int32_t size,
                 bool packedOnly, std::string& result) override;
  bool FinishRepacking(bool succeeded) override;

  // Opens the shared packed archive unless it is open. False, after the log line and the error
  // box, when it cannot be opened: the caller decides whether the launcher goes on.
  bool OpenArchive();

  // The three ways of ApplyFile; true on success.
  bool ApplyLauncherFile(const std::string& fileName, const uint8_t* data, size_t count);
  bool ApplyNativeFile(const std::string& name, const uint8_t* data, size_t count);
  // ApplyPackedFile stores `size` bytes of plain content (scrambling them in place first when the
  // extension is stored scrambled).
  bool ApplyPackedFile(const std::string& plainName, uint8_t* content, size_t size,
                       const std::string& name);

  // Fields (set by the controller before runs).
  std::string launcherFileName;  // the launcher's own executable as the patch server names it
  patch::UpdateScanner* log = nullptr;  // the handler's lines go through this scanner's Log
  bool localeVariants = false;  // country JP or US: storing a file removes its language variants

 private:
  template <class... Args>
  void Log(int level, std::string_view format, const Args&... args) {
    if (log) log->Log(level, format, args...);
  }
  // CheckFile's part for an archive entry kept as a compressed block: unpacks it whole and sums
  // the content into sum and length; false with the result text when it cannot.
  bool CheckBlockEntry(storage::PackedArchive& archive, const std::string& name, int32_t size,
                       bool xorFirst, uint32_t& sum, uint64_t& length, std::string& result);
  // Moves the freshly installed target into `folder` of the working directory.
  bool MoveIntoFolder(const std::string& folder, const std::string& name,
                      const std::string& target);
  storage::PackedArchive* Archive();

  std::unique_ptr<uint8_t[]> checkBuffer_;  // CheckFile's read pieces, made on first use
};

}  // namespace apply

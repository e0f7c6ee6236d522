#include "apply/update_applier.h"

#include <memory>
#include <new>

#include "apply/archive_slot.h"
#include "apply/archive_swap.h"
#include "apply/file_replace.h"
#include "apply/game_path.h"
#include "apply/safe_names.h"
#include "apply/version_stamps.h"
#include "patch/checksum.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"
#include "storage/packed_archive.h"

namespace apply {

using patch::UpdateScanner;
using storage::PackedArchive;

namespace {

// Applied sizes are signed 32-bit on the wire; nothing larger can match an announced size.
constexpr size_t kMaxFileSize = 0x7FFFFFFF;

// A name for a log line: control bytes (a NUL among them) shown as '?'.
std::string Printable(std::string_view name) {
  std::string out(name.substr(0, 260));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  return out;
}

std::string_view Bytes(const uint8_t* data, size_t count) {
  return std::string_view(reinterpret_cast<const char*>(data), count);
}

}  // namespace

void UpdateApplier::Tell(const platform::Status& failure, const std::string& sentence) {
  if (tell && (!failure.ok() || !sentence.empty())) tell(failure, sentence);
}

void UpdateApplier::TellStorageFailure(const platform::Status& failure) {
  // Only a failure with a system error number is shown; the archive's own refusals are not.
  if (failure.HasErrorNumber()) Tell(failure);
}

InstallPlace UpdateApplier::Locate(const std::string& name) const {
  return LocateInstalledFile(name, launcherFileName, GamePath());
}

bool UpdateApplier::OpenArchive() {
  if (SharedArchive()) return true;
  // A replace that a crash cut short is settled before anything reads the files.
  if (const platform::Status settled =
          FinishInterruptedReplaces(env_, GamePath(), launcherFileName);
      !settled.ok()) {
    Log(3, "an interrupted file replacement could not be settled: %s",
        platform::SystemErrorText(settled.error()));
  }
  if (OpenSharedArchive(env_)) return true;
  Log(3, "packing system init failed.");
  Tell(platform::Status::Failure(platform::StatusKind::Io, platform::ErrnoError(0), "data.000",
                                 "open archive"),
       kCannotOpenArchive);
  return false;
}

int32_t UpdateApplier::ApplyFile(const std::string& name, int32_t version, const uint8_t* data,
                                 size_t dataSize, const std::string& checksum,
                                 int32_t announcedSize, int32_t isLocal, bool isRecovery) {
  const InstallPlace place = Locate(name);
  if (!IsSafeRelativeName(name) || !IsSafeRelativeName(place.plainName)) {
    Log(3, "%s unsafe file name refused.", Printable(name));
    return UpdateScanner::ERROR_DOWNLOAD;
  }

  const bool launcherFile = place.kind == InstallKind::Launcher;
  // Launcher and native files are installed as downloaded: a size announced for them that is not
  // the download's would cut the verified bytes short. Refused like a damaged download.
  if ((launcherFile || place.kind == InstallKind::Native) &&
      (announcedSize < 0 || static_cast<size_t>(announcedSize) != dataSize)) {
    Log(3, "%s file original size failed.(org: %d, rece: %d)", name,
        static_cast<long long>(dataSize), announcedSize);
    return UpdateScanner::ERROR_COMPRESSED_SIZE;
  }

  if (launcherFile) {
    LauncherUpdated = true;
    if (!ApplyLooseFile(place, Bytes(data, dataSize))) {
      Log(3, "%s launcher file update failed.", launcherFileName);
      return UpdateScanner::ERROR_DOWNLOAD;
    }
    patch::RaiseVersion(patch::LauncherVersion, version);
    return 0;
  }

  if (!isRecovery) patch::RaiseVersion(isLocal ? patch::LocalVersion : patch::MainVersion, version);

  if (place.kind == InstallKind::Native) {
    if (!ApplyLooseFile(place, Bytes(data, dataSize))) {
      Log(3, "%s native file update failed.", name);
      return UpdateScanner::ERROR_DOWNLOAD;
    }
    return 0;
  }

  const std::string folder = ResourceFolder(GamePath());
  if (const platform::Status made = MakeDirectories(env_, folder); !made.ok()) {
    Tell(made);
    return UpdateScanner::ERROR_DOWNLOAD;
  }

  // Outside bytes decide the size: refuse a block deflate cannot have produced, or one larger
  // than any announced size can be, before allocating anything.
  const uint32_t u = storage::BlockUncompressedSize(data, dataSize);
  // Left uninitialised: inflating writes every byte, or the file is refused.
  std::unique_ptr<uint8_t[]> buffer;
  bool unpacked = u <= kMaxFileSize && storage::IsPlausibleBlock(data, dataSize);
  if (unpacked) {
    buffer.reset(new (std::nothrow) uint8_t[u == 0 ? 1 : u]);
    unpacked = buffer != nullptr;
  }
  if (unpacked) unpacked = storage::DecompressBlock(data, dataSize, buffer.get(), u);
  if (!unpacked) {
    Log(3, "%s file uncompress failed.", name);
    return UpdateScanner::ERROR_COMPRESSED_SIZE;
  }
  if (static_cast<int64_t>(u) != announcedSize) {
    Log(3, "%s file original size failed.(org: %d, rece: %d)", name, u, announcedSize);
    return UpdateScanner::ERROR_COMPRESSED_SIZE;
  }

  // Checksums are taken over the scrambled form of every file of the archive and "Resource/":
  // the plain content summed as if XOR-ed.
  const std::string computed =
      patch::ChecksumText(patch::ChecksumAddXor(0, buffer.get(), u, storage::ScrambleTable, 0));
  if (computed != checksum) {
    Log(3, "%s file checksum failed.(org: %s, rece: %s)", name, computed, checksum);
    return UpdateScanner::ERROR_EXTRACT;
  }

  if (place.storedScrambled) storage::ScrambleContent(buffer.get(), u);
  const bool stored = place.kind == InstallKind::Resource
                          ? ApplyLooseFile(place, Bytes(buffer.get(), u))
                          : ApplyArchiveEntry(place, buffer.get(), u, name);
  if (!stored) {
    Log(3, "%s apply patch file failed.", name);
    return UpdateScanner::ERROR_DOWNLOAD;
  }
  return 0;
}

bool UpdateApplier::ApplyLooseFile(const InstallPlace& place, std::string_view bytes) {
  // A name with folders of its own may be the first file in them.
  const std::string folder = platform::DirectoryOf(place.writtenPath);
  if (place.kind != InstallKind::Launcher) {
    if (const platform::Status made = MakeDirectories(env_, folder); !made.ok()) {
      // A loose resource's failure names the file it was for.
      Tell(place.kind == InstallKind::Resource
               ? platform::Status::FromSystem(made.error(), place.writtenPath, made.context())
               : made);
      return false;
    }
  }
  if (const platform::Status written = ReplaceThroughSibling(env_, place.writtenPath, bytes);
      !written.ok()) {
    Tell(written);
    return false;
  }
  return place.movedInto.empty() || MoveIntoFolder(place);
}

bool UpdateApplier::MoveIntoFolder(const InstallPlace& place) {
  const std::string& folder = place.movedInto;
  if (const platform::Status made = MakeDirectories(env_, folder); !made.ok()) {
    Tell(made);
    env_.Remove(place.writtenPath).IgnoreError();
    return false;
  }
  // One rename replaces the previous copy there, which stays whole until that moment.
  if (const platform::Status moved = ReplaceFile(env_, place.checkedPath, place.writtenPath);
      !moved.ok()) {
    Tell(platform::Status::FromSystem(moved.error(), place.writtenPath, moved.context()));
    env_.Remove(place.writtenPath).IgnoreError();
    return false;
  }
  // Left by an earlier launcher's move, if any.
  env_.ClearAttributes(place.checkedPath + ".old").IgnoreError();
  env_.Remove(place.checkedPath + ".old").IgnoreError();
  return true;
}

bool UpdateApplier::ApplyArchiveEntry(const InstallPlace& place, uint8_t* content, size_t size,
                                      const std::string& name) {
  PackedArchive* archive = SharedArchive();
  if (!archive) {
    Log(3, "cannot create packing file. %s", name);
    return false;
  }
  if (archive->Exists(name)) archive->Remove(name);
  if (localeVariants) {
    const std::string& plainName = place.plainName;
    std::string base = plainName;
    const size_t slash = base.find_last_of('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot != 0) base.resize(dot);
    for (const char* suffix : {"(shift-jis).", "(ascii)."}) {
      const std::string variant =
          storage::EncodeName(base + suffix + std::string(storage::NameExtension(plainName)));
      if (archive->Exists(variant)) archive->Remove(variant);
    }
  }
  std::unique_ptr<storage::PackedFile> file;
  if (const platform::Status opened = archive->OpenEntry(name, storage::OpenMode::Write, file);
      !opened.ok()) {
    TellStorageFailure(opened);
    Log(3, "cannot create packing file. %s", name);
    return false;
  }
  if (const platform::Status stored =
          archive->Commit(file.get(), static_cast<uint32_t>(size), content);
      !stored.ok()) {
    TellStorageFailure(stored);
    Log(3, "cannot write packing file. %s", name);
    return false;
  }
  return true;
}

void UpdateApplier::Finish(bool completed) {
  PackedArchive* archive = SharedArchive();
  const platform::Status closed = archive ? archive->CloseAll(completed) : platform::Status::Ok();
  TellStorageFailure(closed);
  const bool ok = archive && completed && closed.ok();
  if (!completed) return;
  const struct {
    int32_t version;
    bool allowed;
    const char* path;
    const char* what;
  } stamps[] = {
      {patch::LauncherVersion, LauncherUpdated, kLauncherVersionStamp, "launcher"},
      {patch::MainVersion, ok, kMainVersionStamp, "main"},
      {patch::LocalVersion, ok, kLocalVersionStamp, "local"},
  };
  for (const auto& stamp : stamps) {
    if (stamp.version == -1 || !stamp.allowed) continue;
    const platform::Status written = WriteVersionStamp(env_, stamp.path, stamp.version);
    if (written.ok()) continue;
    if (!IsQuietStampFailure(written)) Tell(written);
    Log(3, "write %s version failed. version: %d", stamp.what, stamp.version);
  }
}

bool UpdateApplier::CheckFile(const std::string& name, const std::string& checksum, int32_t size,
                              bool packedOnly, std::string& result) {
  const InstallPlace place = Locate(name);
  const bool safe = IsSafeRelativeName(name) && IsSafeRelativeName(place.plainName);
  InstalledCheck check =
      check_.Check(place, name, safe, checksum, size, packedOnly, SharedArchive());
  Tell(check.failure);
  result = std::move(check.result);
  return check.passed;
}

bool UpdateApplier::FinishRepacking(bool succeeded) {
  UpdateScanner* scanner = log;
  std::function<void(int, const std::string&)> lines = nullptr;
  if (scanner)
    lines = [scanner](int level, const std::string& line) { scanner->Log(level, "%s", line); };
  return SwapRepackedArchive(succeeded, lines,
                             [this](const platform::Status& failure) { Tell(failure); });
}

}  // namespace apply

#include "apply/update_applier.h"

#include <algorithm>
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
#include "storage/file_block_source.h"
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

// Where content goes while it is verified. A failure is kept and the rest of the content only
// verified, so that a damaged download is refused as such whatever the disk did; Place tells
// and logs a kept failure, or puts the content in place.
class ContentTarget {
 public:
  virtual ~ContentTarget() = default;
  virtual void Start(uint32_t size) = 0;
  virtual void Write(const uint8_t* bytes, size_t count) = 0;
  virtual bool Place() = 0;
};

// A loose file: written to its ".new", renamed over it by Place.
class LooseTarget : public ContentTarget {
 public:
  LooseTarget(UpdateApplier& applier, const InstallPlace& place)
      : applier_(applier), place_(place), replace_(applier.env_, place.writtenPath) {}
  void Start(uint32_t) override {
    // A name with folders of its own may be the first file in them.
    if (place_.kind != InstallKind::Launcher) {
      const std::string folder = platform::DirectoryOf(place_.writtenPath);
      if (const platform::Status made = MakeDirectories(applier_.env_, folder); !made.ok()) {
        // A loose resource's failure names the file it was for.
        failure_ =
            place_.kind == InstallKind::Resource
                ? platform::Status::FromSystem(made.error(), place_.writtenPath, made.context())
                : made;
        return;
      }
    }
    failure_ = replace_.Begin();
  }
  void Write(const uint8_t* bytes, size_t count) override {
    if (failure_.ok()) failure_ = replace_.Write(bytes, count);
  }
  bool Place() override {
    if (failure_.ok()) failure_ = replace_.Finish();
    if (!failure_.ok()) {
      applier_.Tell(failure_);
      return false;
    }
    return place_.movedInto.empty() || applier_.MoveIntoFolder(place_);
  }

 private:
  UpdateApplier& applier_;
  const InstallPlace& place_;
  SiblingReplace replace_;
  platform::Status failure_ = platform::Status::Ok();
};

// An archive entry: appended in pieces, committed by Place (which first removes the entry it
// replaces and, when asked, its language variants).
class ArchiveTarget : public ContentTarget {
 public:
  ArchiveTarget(UpdateApplier& applier, const InstallPlace& place, const std::string& name)
      : applier_(applier), place_(place), name_(name) {}
  void Start(uint32_t size) override {
    archive_ = SharedArchive();
    if (!archive_) {
      created_ = false;
      return;
    }
    failure_ = archive_->BeginEntry(name_, size, entry_);
    created_ = failure_.ok();
  }
  void Write(const uint8_t* bytes, size_t count) override {
    if (created_ && failure_.ok()) failure_ = entry_->Append(bytes, count);
  }
  bool Place() override {
    if (!created_) {
      applier_.TellStorageFailure(failure_);
      applier_.Log(3, "cannot create packing file. %s", name_);
      return false;
    }
    if (failure_.ok()) {
      if (archive_->Exists(name_)) archive_->Remove(name_);
      if (applier_.localeVariants) RemoveLanguageVariants();
      failure_ = entry_->Commit();
    }
    if (!failure_.ok()) {
      applier_.TellStorageFailure(failure_);
      applier_.Log(3, "cannot write packing file. %s", name_);
      return false;
    }
    return true;
  }

 private:
  void RemoveLanguageVariants() {
    const std::string& plainName = place_.plainName;
    std::string base = plainName;
    const size_t slash = base.find_last_of('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot != 0) base.resize(dot);
    for (const char* suffix : {"(shift-jis).", "(ascii)."}) {
      const std::string variant =
          storage::EncodeName(base + suffix + std::string(storage::NameExtension(plainName)));
      if (archive_->Exists(variant)) archive_->Remove(variant);
    }
  }

  UpdateApplier& applier_;
  const InstallPlace& place_;
  const std::string& name_;
  PackedArchive* archive_ = nullptr;
  std::unique_ptr<storage::EntryAppender> entry_;
  bool created_ = false;
  platform::Status failure_ = platform::Status::Ok();
};

namespace {

// Takes the inflated content window by window: sums it as the checksum reads it, scrambles it
// when it is stored scrambled, and hands it to the target, which is started only for a block
// that announces the expected size (any other is refused whatever it holds).
class VerifyingSink : public storage::BlockSink {
 public:
  VerifyingSink(ContentTarget& target, bool scramble, const uint32_t& blockSize,
                int32_t announcedSize)
      : target_(target),
        scramble_(scramble),
        blockSize_(blockSize),
        announcedSize_(announcedSize) {}
  uint8_t* Room(size_t want, size_t& room) override {
    // The first room asked for is the largest (what is left only shrinks): a small file takes
    // a small window.
    if (!window_) {
      capacity_ = std::min(want, storage::kInflateWindow);
      window_.reset(new uint8_t[capacity_]);
    }
    room = std::min(want, capacity_);
    return window_.get();
  }
  bool Filled(size_t count) override {
    sum_ = patch::ChecksumAddXor(sum_, window_.get(), count, storage::ScrambleTable, position_);
    StartOnce();
    if (started_) {
      if (scramble_) storage::ScrambleContent(window_.get(), count, position_);
      target_.Write(window_.get(), count);
    }
    position_ += count;
    return true;
  }
  // Content of 0 bytes asks for no room: the target starts here.
  void StartOnce() {
    if (tried_) return;
    tried_ = true;
    started_ = static_cast<int64_t>(blockSize_) == announcedSize_;
    if (started_) target_.Start(blockSize_);
  }
  uint32_t Sum() const { return sum_; }

 private:
  ContentTarget& target_;
  bool scramble_;
  const uint32_t& blockSize_;
  int32_t announcedSize_;
  std::unique_ptr<uint8_t[]> window_;
  size_t capacity_ = 0;
  uint32_t sum_ = 0;
  uint64_t position_ = 0;
  bool tried_ = false;
  bool started_ = false;
};

}  // namespace

int32_t UpdateApplier::ApplyFile(const std::string& name, int32_t version, const uint8_t* data,
                                 size_t dataSize, const std::string& checksum,
                                 int32_t announcedSize, int32_t isLocal, bool isRecovery) {
  storage::MemoryBlockSource source(data, dataSize);
  return ApplyDownload(
      name, version, source, dataSize, [] { return platform::Status::Ok(); }, checksum,
      announcedSize, isLocal, isRecovery);
}

int32_t UpdateApplier::ApplyDownloadedFile(const std::string& name, int32_t version,
                                           const std::string& path, uint64_t size,
                                           const std::string& checksum, int32_t announcedSize,
                                           int32_t isLocal, bool isRecovery) {
  storage::FileBlockSource source(env_, path, size);
  return ApplyDownload(
      name, version, source, size, [&source] { return source.Failure(); }, checksum, announcedSize,
      isLocal, isRecovery);
}

int32_t UpdateApplier::ApplyDownload(const std::string& name, int32_t version,
                                     storage::BlockSource& source, uint64_t size,
                                     const std::function<platform::Status()>& readFailure,
                                     const std::string& checksum, int32_t announcedSize,
                                     int32_t isLocal, bool isRecovery) {
  const InstallPlace place = Locate(name);
  if (!IsSafeRelativeName(name) || !IsSafeRelativeName(place.plainName)) {
    Log(3, "%s unsafe file name refused.", Printable(name));
    return UpdateScanner::ERROR_DOWNLOAD;
  }

  const bool launcherFile = place.kind == InstallKind::Launcher;
  // Launcher and native files are installed as downloaded: a size announced for them that is not
  // the download's would cut the verified bytes short. Refused like a damaged download.
  if ((launcherFile || place.kind == InstallKind::Native) &&
      (announcedSize < 0 || static_cast<uint64_t>(announcedSize) != size)) {
    Log(3, "%s file original size failed.(org: %d, rece: %d)", name, static_cast<long long>(size),
        announcedSize);
    return UpdateScanner::ERROR_COMPRESSED_SIZE;
  }

  if (launcherFile) {
    LauncherUpdated = true;
    const int32_t result = ApplyAsDownloaded(place, name, source, size, readFailure);
    if (result == UpdateScanner::ERROR_DOWNLOAD) {
      Log(3, "%s launcher file update failed.", launcherFileName);
    }
    if (result == 0) patch::RaiseVersion(patch::LauncherVersion, version);
    return result;
  }

  if (!isRecovery) patch::RaiseVersion(isLocal ? patch::LocalVersion : patch::MainVersion, version);

  if (place.kind == InstallKind::Native) {
    const int32_t result = ApplyAsDownloaded(place, name, source, size, readFailure);
    if (result == UpdateScanner::ERROR_DOWNLOAD) Log(3, "%s native file update failed.", name);
    return result;
  }

  const std::string folder = ResourceFolder(GamePath());
  if (const platform::Status made = MakeDirectories(env_, folder); !made.ok()) {
    Tell(made);
    return UpdateScanner::ERROR_DOWNLOAD;
  }
  return ApplyPacked(place, name, source, size, readFailure, checksum, announcedSize);
}

int32_t UpdateApplier::ApplyAsDownloaded(const InstallPlace& place, const std::string& name,
                                         storage::BlockSource& source, uint64_t size,
                                         const std::function<platform::Status()>& readFailure) {
  LooseTarget target(*this, place);
  target.Start(static_cast<uint32_t>(size));
  for (uint64_t copied = 0; copied < size;) {
    size_t got = 0;
    const uint8_t* piece = source.Next(
        static_cast<size_t>(std::min<uint64_t>(size - copied, storage::kInflateWindow)), got);
    if (piece == nullptr || got == 0) {
      if (const platform::Status failed = readFailure(); !failed.ok()) {
        Tell(failed);
        Log(3, "%s download cannot be read.", name);
        return UpdateScanner::ERROR_DOWNLOAD;
      }
      Log(3, "%s file original size failed.(org: %d, rece: %d)", name,
          static_cast<long long>(copied), static_cast<long long>(size));
      return UpdateScanner::ERROR_COMPRESSED_SIZE;
    }
    target.Write(piece, got);
    copied += got;
  }
  return target.Place() ? 0 : UpdateScanner::ERROR_DOWNLOAD;
}

int32_t UpdateApplier::ApplyPacked(const InstallPlace& place, const std::string& name,
                                   storage::BlockSource& source, uint64_t size,
                                   const std::function<platform::Status()>& readFailure,
                                   const std::string& checksum, int32_t announcedSize) {
  std::unique_ptr<ContentTarget> target;
  if (place.kind == InstallKind::Resource) {
    target = std::make_unique<LooseTarget>(*this, place);
  } else {
    target = std::make_unique<ArchiveTarget>(*this, place, name);
  }
  // Outside bytes decide the size: a block deflate cannot have produced, or one larger than any
  // announced size can be, is refused before anything is written.
  uint32_t u = 0;
  VerifyingSink sink(*target, place.storedScrambled, u, announcedSize);
  const storage::InflateResult inflated =
      storage::InflateBlock(source, size, sink, storage::InflateLimits{kMaxFileSize, true}, &u);
  if (inflated == storage::InflateResult::kReadFailed) {
    if (const platform::Status failed = readFailure(); !failed.ok()) {
      Tell(failed);
      Log(3, "%s download cannot be read.", name);
      return UpdateScanner::ERROR_DOWNLOAD;
    }
  }
  if (inflated != storage::InflateResult::kOk) {
    Log(3, "%s file uncompress failed.", name);
    return UpdateScanner::ERROR_COMPRESSED_SIZE;
  }
  if (static_cast<int64_t>(u) != announcedSize) {
    Log(3, "%s file original size failed.(org: %d, rece: %d)", name, u, announcedSize);
    return UpdateScanner::ERROR_COMPRESSED_SIZE;
  }
  // Checksums are taken over the scrambled form of every file of the archive and "Resource/":
  // the plain content summed as if XOR-ed.
  const std::string computed = patch::ChecksumText(sink.Sum());
  if (computed != checksum) {
    Log(3, "%s file checksum failed.(org: %s, rece: %s)", name, computed, checksum);
    return UpdateScanner::ERROR_EXTRACT;
  }
  sink.StartOnce();
  if (!target->Place()) {
    Log(3, "%s apply patch file failed.", name);
    return UpdateScanner::ERROR_DOWNLOAD;
  }
  return 0;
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

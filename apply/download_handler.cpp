#include "apply/download_handler.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "apply/file_replace.h"
#include "apply/game_path.h"
#include "storage/native_files.h"
#include "apply/archive_slot.h"
#include "apply/safe_names.h"
#include "apply/version_stamps.h"
#include "config/report.h"
#include "patch/checksum.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/system_error.h"
#include "storage/archive_format.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "platform/ascii_text.h"
#include "storage/name_scrambler.h"
#include "storage/packed_archive.h"
#include "storage/repacking.h"

namespace apply {

using config::ReportStatus;
using config::ReportSystemError;
using patch::ChecksumAddXor;
using patch::UpdateScanner;
using storage::PackedArchive;

namespace {

// Applied sizes are signed 32-bit on the wire; nothing larger can match an announced size.
constexpr size_t kMaxFileSize = 0x7FFFFFFF;

// The name a file is installed under: scrambled names of non-native files are decoded.
std::string PlainName(const std::string& name) { return storage::ReadReceivedName(name).plainName; }

// A name for a log line: control bytes (a NUL among them) shown as '?'.
std::string Printable(std::string_view name) {
  std::string out(name.substr(0, 260));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  return out;
}

std::string ResourceFolder() { return JoinGamePath(GamePath(), "Resource/"); }

// CheckFile reads in pieces of this size, small enough to stay in the processor's cache between
// the read and the sum: a check touches every byte once, whatever the size of the file.
constexpr size_t kCheckPieceSize = 256 * 1024;

// Adds `length` bytes of `file` from `offset` on to sum, read with positional reads through
// buffer (kCheckPieceSize bytes), the first `ready` of them already there. xorFirst: summed as if
// XOR-ed with ScrambleTable, counted from `offset`. False when the file ends before.
bool SumFileRange(const platform::File& file, uint64_t offset, uint64_t length, bool xorFirst,
                  uint8_t* buffer, size_t ready, uint32_t& sum) {
  if (buffer == nullptr) return length == 0;
  uint64_t done = 0;
  while (done < length) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kCheckPieceSize, length - done));
    if (done > 0 || ready < piece) {
      if (file.ReadAt(offset + done, buffer, piece) != static_cast<int64_t>(piece)) return false;
    }
    sum = xorFirst ? ChecksumAddXor(sum, buffer, piece, storage::ScrambleTable, done)
                   : patch::ChecksumAdd(sum, buffer, piece);
    done += piece;
  }
  return true;
}

// Sums a whole loose file into `sum` (see SumFileRange). 1: cannot open, 2: cannot read, 3:
// announced size differs (decided before reading, so a huge file is never read for nothing).
int SumLooseFile(const std::string& path, int32_t announcedSize, bool presenceOnly, bool xorFirst,
                 uint8_t* buffer, uint32_t& sum, uint64_t& length) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read)) return 1;
  if (presenceOnly) return 0;
  const int64_t size = file.Size();
  if (size < 0 || static_cast<uint64_t>(size) > kMaxFileSize) return 2;
  if (announcedSize > 0 && size != announcedSize) return 3;
  length = static_cast<uint64_t>(size);
  return SumFileRange(file, 0, length, xorFirst, buffer, 0, sum) ? 0 : 2;
}

}  // namespace

PackedArchive* UpdateApplier::Archive() { return SharedArchive(); }

bool UpdateApplier::OpenArchive() {
  if (SharedArchive()) return true;
  // A replace that a crash cut short is settled before anything reads the files.
  if (!FinishInterruptedReplaces(GamePath(), launcherFileName)) {
    Log(3, "an interrupted file replacement could not be settled: %s",
        platform::SystemErrorText(platform::LastFileError()));
  }
  if (OpenSharedArchive()) return true;
  Log(3, "packing system init failed.");
  platform::ShowMessageBox("Can't open data file.", config::kMessageCaption,
                           platform::BoxButtons::Ok, platform::BoxIcon::Error);
  return false;
}

int32_t UpdateApplier::ApplyFile(const std::string& name, int32_t version, const uint8_t* data,
                                 size_t dataSize, const std::string& checksum,
                                 int32_t announcedSize, int32_t isLocal, bool isRecovery) {
  const std::string p = PlainName(name);
  if (!IsSafeRelativeName(name) || !IsSafeRelativeName(p)) {
    Log(3, "%s unsafe file name refused.", Printable(name));
    return UpdateScanner::ERROR_DOWNLOAD;
  }

  const bool launcherFile =
      !launcherFileName.empty() && platform::EqualsNoCase(p, launcherFileName);
  // Launcher and native files are installed as downloaded: a size announced for them that is not
  // the download's would cut the verified bytes short. Refused like a damaged download.
  if ((launcherFile || storage::IsNativeFile(p)) &&
      (announcedSize < 0 || static_cast<size_t>(announcedSize) != dataSize)) {
    Log(3, "%s file original size failed.(org: %d, rece: %d)", name,
        static_cast<long long>(dataSize), announcedSize);
    return UpdateScanner::ERROR_COMPRESSED_SIZE;
  }

  if (launcherFile) {
    if (!ApplyLauncherFile(launcherFileName, data, dataSize)) {
      Log(3, "%s launcher file update failed.", launcherFileName);
      return UpdateScanner::ERROR_DOWNLOAD;
    }
    patch::RaiseVersion(patch::LauncherVersion, version);
    return 0;
  }

  if (!isRecovery) patch::RaiseVersion(isLocal ? patch::LocalVersion : patch::MainVersion, version);

  if (storage::IsNativeFile(p)) {
    if (!ApplyNativeFile(p, data, dataSize)) {
      Log(3, "%s native file update failed.", name);
      return UpdateScanner::ERROR_DOWNLOAD;
    }
    return 0;
  }

  const std::string folder = ResourceFolder();
  if (!MakeDirectories(folder)) {
    ReportSystemError(platform::LastFileError(), folder);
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
      patch::ChecksumText(ChecksumAddXor(0, buffer.get(), u, storage::ScrambleTable, 0));
  if (computed != checksum) {
    Log(3, "%s file checksum failed.(org: %s, rece: %s)", name, computed, checksum);
    return UpdateScanner::ERROR_EXTRACT;
  }

  if (!ApplyPackedFile(p, buffer.get(), u, name)) {
    Log(3, "%s apply patch file failed.", name);
    return UpdateScanner::ERROR_DOWNLOAD;
  }
  return 0;
}

bool UpdateApplier::ApplyLauncherFile(const std::string& fileName, const uint8_t* data,
                                      size_t count) {
  LauncherUpdated = true;
  const std::string target = JoinGamePath(GamePath(), fileName);
  return ReplaceThroughSibling(target,
                               std::string_view(reinterpret_cast<const char*>(data), count));
}

bool UpdateApplier::ApplyNativeFile(const std::string& name, const uint8_t* data, size_t count) {
  const std::string target = JoinGamePath(GamePath(), name);
  // A name with folders of its own may be the first file in them.
  if (!MakeDirectories(platform::DirectoryOf(target))) {
    ReportSystemError(platform::LastFileError(), platform::DirectoryOf(target));
    return false;
  }
  if (!ReplaceThroughSibling(target, std::string_view(reinterpret_cast<const char*>(data), count)))
    return false;
  if (storage::IsHackShieldFile(name))
    return MoveIntoFolder(storage::kHackShieldFolder, name, target);
  if (storage::IsMilesFile(name)) return MoveIntoFolder(storage::kMilesFolder, name, target);
  return true;
}

bool UpdateApplier::MoveIntoFolder(const std::string& folder, const std::string& name,
                                   const std::string& target) {
  if (!MakeDirectories(folder)) {
    ReportSystemError(platform::LastFileError(), folder);
    platform::DeleteFile(target);
    return false;
  }
  const std::string moved = folder + "/" + name;
  // One rename replaces the previous copy there, which stays whole until that moment.
  if (!ReplaceFile(moved, target)) {
    ReportSystemError(platform::LastFileError(), target);
    platform::DeleteFile(target);
    return false;
  }
  platform::ClearAttributes(moved + ".old");
  platform::DeleteFile(moved + ".old");  // left by an earlier launcher's move, if any
  return true;
}

bool UpdateApplier::ApplyPackedFile(const std::string& plainName, uint8_t* content, size_t size,
                                    const std::string& name) {
  if (storage::IsScrambledContentName(plainName)) storage::ScrambleContent(content, size);

  if (storage::IsLooseResourceName(plainName)) {
    const std::string raw = ResourceFolder() + name;
    // A plain name may carry folders of its own below "Resource/".
    if (!MakeDirectories(platform::DirectoryOf(raw))) {
      ReportSystemError(platform::LastFileError(), raw);
      return false;
    }
    return ReplaceThroughSibling(raw,
                                 std::string_view(reinterpret_cast<const char*>(content), size));
  }

  PackedArchive* archive = Archive();
  if (!archive) {
    Log(3, "cannot create packing file. %s", name);
    return false;
  }
  if (archive->Exists(name)) archive->Remove(name);
  if (localeVariants) {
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
    ReportStatus(opened);
    Log(3, "cannot create packing file. %s", name);
    return false;
  }
  if (const platform::Status stored =
          archive->Commit(file.get(), static_cast<uint32_t>(size), content);
      !stored.ok()) {
    ReportStatus(stored);
    Log(3, "cannot write packing file. %s", name);
    return false;
  }
  return true;
}

void UpdateApplier::Finish(bool completed) {
  PackedArchive* archive = Archive();
  const platform::Status closed = archive ? archive->CloseAll(completed) : platform::Status::Ok();
  ReportStatus(closed);
  const bool ok = archive && completed && closed.ok();
  if (!completed) return;
  const int32_t launcher = patch::LauncherVersion;
  if (launcher != -1 && LauncherUpdated && !WriteVersionStamp(kLauncherVersionStamp, launcher)) {
    Log(3, "write launcher version failed. version: %d", launcher);
  }
  const int32_t main = patch::MainVersion;
  if (main != -1 && ok && !WriteVersionStamp(kMainVersionStamp, main)) {
    Log(3, "write main version failed. version: %d", main);
  }
  const int32_t local = patch::LocalVersion;
  if (local != -1 && ok && !WriteVersionStamp(kLocalVersionStamp, local)) {
    Log(3, "write local version failed. version: %d", local);
  }
}

bool UpdateApplier::CheckFile(const std::string& name, const std::string& checksum, int32_t size,
                              bool packedOnly, std::string& result) {
  const std::string p = PlainName(name);
  const bool safe = IsSafeRelativeName(name) && IsSafeRelativeName(p);
  const bool launcherFile =
      !launcherFileName.empty() && platform::EqualsNoCase(p, launcherFileName);
  const bool native = storage::IsNativeFile(p) || launcherFile;
  // Loose and packed files are checksummed in their scrambled form: plain content as if XOR-ed.
  // Native files are never scrambled.
  const bool xorFirst = !native && !storage::IsScrambledContentName(p);
  // Without the room to read into, every file that has bytes reads as unreadable.
  if (!checkBuffer_) checkBuffer_.reset(new (std::nothrow) uint8_t[kCheckPieceSize]);
  uint8_t* buffer = checkBuffer_.get();
  uint32_t sum = 0;
  uint64_t length = 0;

  if (native) {
    if (packedOnly) {
      result = "packed only pass";
      return true;
    }
    std::string path;
    if (storage::IsMilesFile(p)) {
      path = std::string("./") + storage::kMilesFolder + "/" + p;
    } else if (storage::IsHackShieldFile(p)) {
      path = std::string("./") + storage::kHackShieldFolder + "/" +
             p;  // where ApplyNativeFile moves them
    } else {
      // Where ApplyNativeFile and ApplyLauncherFile write.
      path = JoinGamePath(GamePath(), launcherFile ? launcherFileName : p);
    }
    const bool presenceOnly = !launcherFile && storage::IsPresenceOnlyFile(p);
    const int read = safe ? SumLooseFile(path, size, presenceOnly, false, buffer, sum, length) : 1;
    if (read == 1) {
      result = "root file cannot found";
      return false;
    }
    if (read == 2) {
      result = "root file cannot read";
      return false;
    }
    if (read == 3) {
      result = "size failed";
      return false;
    }
    if (presenceOnly) {
      result = "ok";
      return true;
    }
  } else if (storage::IsLooseResourceName(p)) {
    const int read =
        safe ? SumLooseFile(ResourceFolder() + name, size, false, xorFirst, buffer, sum, length)
             : 1;
    if (read == 1) {
      result = "raw file cannot found";
      return false;
    }
    if (read == 2) {
      result = "raw file cannot read";
      return false;
    }
    if (read == 3) {
      result = "size failed";
      return false;
    }
  } else {
    PackedArchive* archive = Archive();
    PackedArchive::Entry entry;
    if (!safe || !archive || !archive->FindEntry(name, entry)) {
      result = "packed file cannot found";
      return false;
    }
    // A plain entry is read straight from its data file in pieces; a compressed block goes
    // through the archive's reader, which unpacks it whole.
    std::shared_ptr<platform::File> dataFile;
    if (const platform::Status opened = archive->GetDataFile(name, dataFile); !opened.ok()) {
      ReportStatus(opened);
      result = "cannot open packed file";
      return false;
    }
    // A range outside its data file (a damaged index) is never read, and never passes for an
    // empty file.
    const int64_t fileSize = dataFile->Size();
    if (entry.size > 0 &&
        (fileSize < 0 || uint64_t{entry.offset} + entry.size > static_cast<uint64_t>(fileSize))) {
      result = "cannot read packed file";
      return false;
    }
    const size_t first = std::min<size_t>(entry.size, kCheckPieceSize);
    if (first > 0 && (buffer == nullptr || dataFile->ReadAt(entry.offset, buffer, first) !=
                                               static_cast<int64_t>(first))) {
      result = "cannot read packed file";
      return false;
    }
    if (storage::HasBlockHeader(buffer, first)) {
      if (!CheckBlockEntry(*archive, name, size, xorFirst, sum, length, result)) return false;
    } else {
      length = entry.size;
      if (size > 0 && length != static_cast<uint32_t>(size)) {
        result = "size failed";
        return false;
      }
      if (length > kMaxFileSize ||
          !SumFileRange(*dataFile, entry.offset, length, xorFirst, buffer, first, sum)) {
        result = "cannot read packed file";
        return false;
      }
    }
  }

  if (size > 0 && length != static_cast<uint64_t>(size)) {
    result = "size failed";
    return false;
  }
  if (patch::ChecksumText(sum) != checksum) {
    result = "checksum failed";
    return false;
  }
  result = "ok";
  return true;
}

bool UpdateApplier::CheckBlockEntry(PackedArchive& archive, const std::string& name, int32_t size,
                                    bool xorFirst, uint32_t& sum, uint64_t& length,
                                    std::string& result) {
  std::unique_ptr<storage::PackedFile> stream;
  const platform::Status opened = archive.OpenEntry(name, storage::OpenMode::Read, stream);
  storage::PackedFile* file = stream.get();
  if (!opened.ok()) {
    ReportStatus(opened);
    result = "cannot open packed file";
    return false;
  }
  // A damaged block reports size 0; it must not pass for an empty file.
  if (!file->IsReadable()) {
    result = "cannot read packed file";
    return false;
  }
  const uint32_t n = file->GetSize();
  // Decided before reading: a damaged block announcing a huge size is never allocated.
  if (size > 0 && n != static_cast<uint32_t>(size)) {
    result = "size failed";
    return false;
  }
  if (n > kMaxFileSize) {
    result = "cannot read packed file";
    return false;
  }
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[n == 0 ? 1 : n]);
  if (!bytes ||
      (n > 0 && file->Read(bytes.get(), static_cast<int32_t>(n)) != static_cast<int32_t>(n))) {
    result = "cannot read packed file";
    return false;
  }
  sum = xorFirst ? ChecksumAddXor(0, bytes.get(), n, storage::ScrambleTable, 0)
                 : patch::ChecksumAdd(0, bytes.get(), n);
  length = n;
  return true;
}

bool UpdateApplier::FinishRepacking(bool succeeded) {
  UpdateScanner* scanner = log;
  storage::RepackLog sink = nullptr;
  if (scanner)
    sink = [scanner](int level, const std::string& line) { scanner->Log(level, "%s", line); };
  return WithSharedArchiveSlot([&](std::unique_ptr<PackedArchive>& slot) {
    if (!slot) return false;
    return storage::FinishRepacking(slot, succeeded, sink,
                                    [](const platform::Status& failure) { ReportStatus(failure); });
  });
}

}  // namespace apply

#include "apply/installed_check.h"

#include <algorithm>
#include <new>

#include "patch/checksum.h"
#include "platform/files.h"
#include "storage/archive_format.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "storage/packed_archive.h"

namespace apply {

using patch::ChecksumAddXor;
using storage::PackedArchive;

namespace {

// Sizes are signed 32-bit on the wire; nothing larger can match an announced size.
constexpr uint64_t kMaxFileSize = 0x7FFFFFFF;

// Reads in pieces of this size, small enough to stay in the processor's cache between the read
// and the sum: a check touches every byte once, whatever the size of the file.
constexpr size_t kCheckPieceSize = 256 * 1024;

InstalledCheck Result(bool passed, const char* text) { return {passed, text, {}}; }
InstalledCheck Failed(const char* text) { return Result(false, text); }

// A storage failure the player is shown, with the result it ends the check with.
InstalledCheck FailedOn(const platform::Status& failure, const char* text) {
  InstalledCheck check = Failed(text);
  // Only a failure with a system error number is shown; the archive's own refusals are not.
  if (failure.HasErrorNumber()) check.failure = failure;
  return check;
}

uint32_t AddToSum(uint32_t sum, const uint8_t* bytes, size_t count, bool summedScrambled,
                  uint64_t offset) {
  return summedScrambled ? ChecksumAddXor(sum, bytes, count, storage::ScrambleTable, offset)
                         : patch::ChecksumAdd(sum, bytes, count);
}

// Adds `length` bytes of `file` from `offset` on to sum, read with positional reads through
// buffer (kCheckPieceSize bytes), the first `ready` of them already there. summedScrambled: summed
// as if XOR-ed with ScrambleTable, counted from `offset`. False when the file ends before.
bool SumFileRange(const platform::File& file, uint64_t offset, uint64_t length,
                  bool summedScrambled, uint8_t* buffer, size_t ready, uint32_t& sum) {
  if (buffer == nullptr) return length == 0;
  uint64_t done = 0;
  while (done < length) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kCheckPieceSize, length - done));
    if (done > 0 || ready < piece) {
      if (file.ReadAt(offset + done, buffer, piece) != static_cast<int64_t>(piece)) return false;
    }
    sum = AddToSum(sum, buffer, piece, summedScrambled, done);
    done += piece;
  }
  return true;
}

}  // namespace

uint8_t* InstalledFileCheck::Buffer() {
  // Without the room to read into, every file that has bytes reads as unreadable.
  if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[kCheckPieceSize]);
  return buffer_.get();
}

InstalledCheck InstalledFileCheck::Check(const InstallPlace& place, const std::string& received,
                                         bool safe, const std::string& checksum, int32_t size,
                                         bool packedOnly, PackedArchive* archive) {
  const bool loose = place.kind != InstallKind::Archive;
  if (packedOnly && (place.kind == InstallKind::Launcher || place.kind == InstallKind::Native))
    return Result(true, "packed only pass");

  uint32_t sum = 0;
  uint64_t length = 0;
  InstalledCheck read;
  if (!safe) {
    read = Failed(loose ? (place.kind == InstallKind::Resource ? "raw file cannot found"
                                                               : "root file cannot found")
                        : "packed file cannot found");
  } else if (loose) {
    read = CheckLoose(place, size, sum, length);
  } else if (archive == nullptr) {
    read = Failed("packed file cannot found");
  } else {
    read = CheckEntry(place, received, size, *archive, sum, length);
  }
  if (!read.result.empty()) return read;

  if (size > 0 && length != static_cast<uint64_t>(size)) return Failed("size failed");
  if (patch::ChecksumText(sum) != checksum) return Failed("checksum failed");
  return Result(true, "ok");
}

// An empty result: read whole into sum and length.
InstalledCheck InstalledFileCheck::CheckLoose(const InstallPlace& place, int32_t size,
                                              uint32_t& sum, uint64_t& length) {
  const bool resource = place.kind == InstallKind::Resource;
  platform::File file;
  if (!env_.Open(place.checkedPath, platform::File::Mode::Read, file).ok())
    return Failed(resource ? "raw file cannot found" : "root file cannot found");
  if (place.presenceOnly) return Result(true, "ok");
  const char* unreadable = resource ? "raw file cannot read" : "root file cannot read";
  const int64_t fileSize = file.Size();
  if (fileSize < 0 || static_cast<uint64_t>(fileSize) > kMaxFileSize) return Failed(unreadable);
  // Decided before reading, so a huge file is never read for nothing.
  if (size > 0 && fileSize != size) return Failed("size failed");
  length = static_cast<uint64_t>(fileSize);
  if (!SumFileRange(file, 0, length, place.summedScrambled, Buffer(), 0, sum))
    return Failed(unreadable);
  return {};
}

InstalledCheck InstalledFileCheck::CheckEntry(const InstallPlace& place, const std::string& name,
                                              int32_t size, PackedArchive& archive, uint32_t& sum,
                                              uint64_t& length) {
  PackedArchive::Entry entry;
  if (!archive.FindEntry(name, entry)) return Failed("packed file cannot found");
  // A plain entry is read straight from its data file in pieces; a compressed block goes through
  // the archive's reader, which unpacks it whole.
  std::shared_ptr<platform::File> dataFile;
  if (const platform::Status opened = archive.GetDataFile(name, dataFile); !opened.ok()) {
    return FailedOn(opened, "cannot open packed file");
  }
  // A range outside its data file (a damaged index) is never read, and never passes for an empty
  // file.
  const int64_t fileSize = dataFile->Size();
  if (entry.size > 0 &&
      (fileSize < 0 || uint64_t{entry.offset} + entry.size > static_cast<uint64_t>(fileSize))) {
    return Failed("cannot read packed file");
  }
  uint8_t* buffer = Buffer();
  const size_t first = std::min<size_t>(entry.size, kCheckPieceSize);
  if (first > 0 && (buffer == nullptr ||
                    dataFile->ReadAt(entry.offset, buffer, first) != static_cast<int64_t>(first))) {
    return Failed("cannot read packed file");
  }
  if (storage::HasBlockHeader(buffer, first))
    return CheckBlockEntry(archive, name, size, place.summedScrambled, sum, length);
  length = entry.size;
  if (size > 0 && length != static_cast<uint32_t>(size)) return Failed("size failed");
  if (length > kMaxFileSize ||
      !SumFileRange(*dataFile, entry.offset, length, place.summedScrambled, buffer, first, sum)) {
    return Failed("cannot read packed file");
  }
  return {};
}

InstalledCheck InstalledFileCheck::CheckBlockEntry(PackedArchive& archive, const std::string& name,
                                                   int32_t size, bool summedScrambled,
                                                   uint32_t& sum, uint64_t& length) {
  std::unique_ptr<storage::PackedFile> stream;
  const platform::Status opened = archive.OpenEntry(name, storage::OpenMode::Read, stream);
  storage::PackedFile* file = stream.get();
  if (!opened.ok() || file == nullptr) return FailedOn(opened, "cannot open packed file");
  // A damaged block reports size 0; it must not pass for an empty file.
  if (!file->IsReadable()) return Failed("cannot read packed file");
  const uint32_t n = file->GetSize();
  // Decided before reading: a damaged block announcing a huge size is never allocated.
  if (size > 0 && n != static_cast<uint32_t>(size)) return Failed("size failed");
  if (n > kMaxFileSize) return Failed("cannot read packed file");
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[n == 0 ? 1 : n]);
  if (!bytes ||
      (n > 0 && file->Read(bytes.get(), static_cast<int32_t>(n)) != static_cast<int32_t>(n))) {
    return Failed("cannot read packed file");
  }
  sum = AddToSum(0, bytes.get(), n, summedScrambled, 0);
  length = n;
  return {};
}

}  // namespace apply

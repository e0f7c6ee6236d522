/*
 * Gives read-only access to a packed archive. Load resolves the index and data-file paths through
 * PathsAfterRecovery, parses the index and opens the eight data files, recording each size or -1.
 * ReadStored, ContentSize and ReadContent then serve a record from those open files. Each picks
 * the data file from the record's name with DataFileNumber and checks the record's range against
 * the size recorded at Load. Load must run before the reads.
 */
#include "storage/archive_reader.h"

#include "platform/system_error.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"
#include "storage/packing_swap.h"

namespace storage {

std::string FolderWithSlash(std::string dir) {
  if (dir.empty()) dir = ".";
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

ArchiveReader::ArchiveReader(platform::Env& env, std::string root)
    : env_(env), root_(FolderWithSlash(std::move(root))) {
  // Until Load runs, every data file reads as missing, so the reads refuse instead of touching
  // files that were never opened.
  sizes_.fill(-1);
}

platform::Status ArchiveReader::Load() {
  const RecoveredPaths paths =
      PathsAfterRecovery(env_, ArchiveFiles{root_, kIndexFileName, kDataFileBaseName});
  if (paths.index.empty()) {
    return platform::Status::Failure(platform::StatusKind::NotFound, {}, root_ + kIndexFileName,
                                     "no archive");
  }
  std::string bytes;
  if (platform::Status read = env_.ReadWholeFile(paths.index, bytes); !read.ok()) return read;
  records_ = ParseIndex(bytes);
  for (int i = 0; i < kDataFileCount; ++i) {
    // A data file that fails to open is no error for Load; it is remembered as -1, and only the
    // reads that need it fail.
    sizes_[i] = env_.Open(paths.data[i], platform::File::Mode::Read, files_[i]).ok()
                    ? files_[i].Size()
                    : -1;
  }
  return platform::Status::Ok();
}

bool ArchiveReader::ReadStored(const IndexRecord& r, std::string& bytes, std::string& why) const {
  bytes.clear();
  if (r.size == 0) return true;  // an empty entry covers no bytes, wherever it points
  const int i = DataFileNumber(r.name) - 1;
  // The sum is formed in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap in 32 bits and pass
  // the range check.
  const uint64_t end = static_cast<uint64_t>(r.offset) + r.size;
  if (sizes_[i] < 0) {
    why = DataFileName(kDataFileBaseName, i + 1) + " is missing";
    return false;
  }
  if (end > static_cast<uint64_t>(sizes_[i])) {
    why = "its range lies past the end of " + DataFileName(kDataFileBaseName, i + 1);
    return false;
  }
  bytes.resize(r.size);
  if (files_[i].ReadAt(r.offset, bytes.data(), r.size) != static_cast<int64_t>(r.size)) {
    why = "read failed: " + platform::SystemErrorText(files_[i].LastError());
    return false;
  }
  return true;
}

uint32_t ArchiveReader::ContentSize(const IndexRecord& r) const {
  const int i = DataFileNumber(r.name) - 1;
  uint8_t header[kBlockHeaderSize];
  if (r.size < kBlockHeaderSize || sizes_[i] < 0 ||
      static_cast<uint64_t>(r.offset) + r.size > static_cast<uint64_t>(sizes_[i]) ||
      files_[i].ReadAt(r.offset, header, sizeof header) != static_cast<int64_t>(sizeof header)) {
    // A record whose header cannot be checked or read falls back to its stored size instead of
    // failing.
    return r.size;
  }
  return HasBlockHeader(header, sizeof header) ? BlockUncompressedSize(header, sizeof header)
                                               : r.size;
}

bool ArchiveReader::ReadContent(const IndexRecord& r, const std::string& plain,
                                std::string& content, std::string& why) const {
  std::string stored;
  if (!ReadStored(r, stored, why)) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(stored.data());
  if (HasBlockHeader(p, stored.size())) {
    if (!DecompressBlockTo(p, stored.size(), content)) {
      why = "its compressed block is damaged";
      return false;
    }
  } else {
    content = std::move(stored);
  }
  // Unscrambling comes after decompression and is chosen by the plain name, not the stored one.
  if (IsScrambledContentName(plain))
    ScrambleContent(reinterpret_cast<uint8_t*>(content.data()), content.size());
  return true;
}

}  // namespace storage

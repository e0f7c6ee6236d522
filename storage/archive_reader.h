// ArchiveReader: the read-only view of a packed archive, for readers that must change nothing
// (the archive tool's list, extract, stats and verify). It reads the archive as the launcher's
// next opening would find it (a swap that a crash cut short is read in its completed form) and
// opens every file for reading only; a PackedArchive, by contrast, completes such a swap and
// keeps its files open for writing.
//
// One owner, one thread. Load answers the failure to find or read the index as a Status (a
// missing index is NotFound); the data files that are missing read as size -1. The reads answer
// false with a reason a person can read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/status.h"
#include "storage/archive_format.h"

namespace storage {

// `dir` ("" is the current folder, ".") ending in "/".
std::string FolderWithSlash(std::string dir);

class ArchiveReader {
 public:
  // `root`: the archive's folder ("" is the current one).
  ArchiveReader(platform::Env& env, std::string root);

  platform::Status Load();

  const std::string& root() const { return root_; }  // ends in "/"
  const std::vector<IndexRecord>& Records() const { return records_; }
  // The size of data file `i` (0-based), -1 when it is missing.
  int64_t DataFileSize(int i) const { return sizes_[i]; }

  // The stored bytes of an entry; false (with the reason) when its range is not in its file.
  bool ReadStored(const IndexRecord& r, std::string& bytes, std::string& why) const;
  // The size the entry has for its readers: a compressed block's uncompressed size.
  uint32_t ContentSize(const IndexRecord& r) const;
  // The original file's bytes: decompressed, content unscrambled; `plain` is the plain name.
  bool ReadContent(const IndexRecord& r, const std::string& plain, std::string& content,
                   std::string& why) const;

 private:
  platform::Env& env_;
  std::string root_;
  std::vector<IndexRecord> records_;
  std::array<platform::File, kDataFileCount> files_;
  std::array<int64_t, kDataFileCount> sizes_{};
};

}  // namespace storage

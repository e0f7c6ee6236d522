// Helpers of the packing file system, repacking and crash tests: archives built from hand-made
// index records, names that land in a chosen data file, self-describing entry contents, and a
// message-box host that records every box.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/archive_format.h"
#include "storage/name_scrambler.h"
#include "storage/packed_archive.h"
#include "storage/repacking.h"
#include "tests/platform/system_numbers.h"
#include "tests/storage/format_test_support.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

namespace archive_test {

using format_test::Slurp;
using format_test::Spill;

// The nth plain name "<prefix><k>" whose data file is `number` (1..8).
inline std::string NameIn(int number, int nth, const std::string& prefix = "f") {
  for (int k = 0, found = 0;; ++k) {
    std::string name = prefix + std::to_string(k);
    if (storage::DataFileNumber(name) == number && found++ == nth) return name;
  }
}

// The nth scrambled name whose data file is `number`.
inline std::string EncodedNameIn(int number, int nth) {
  for (int k = 0, found = 0;; ++k) {
    std::string name = storage::EncodeName("file" + std::to_string(k) + ".txt");
    if (storage::IsEncodedName(name) && storage::DataFileNumber(name) == number && found++ == nth)
      return name;
  }
}

inline std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Entry contents that say whose they are: "<name>|<seed>|" followed by bytes drawn from the
// seed, padded to `size` (at least the header). CheckContent tells whether bytes read back are
// exactly what was stored under that name.
inline std::string Content(const std::string& name, uint32_t seed, size_t size) {
  std::string header = name + "|" + std::to_string(seed) + "|";
  if (size < header.size()) size = header.size();
  return header + Bytes(size - header.size(), seed);
}

inline bool CheckContent(const std::string& name, const std::string& bytes) {
  size_t bar1 = bytes.find('|');
  if (bar1 == std::string::npos || !storage::ArchiveNamesEqual(bytes.substr(0, bar1), name))
    return false;
  size_t bar2 = bytes.find('|', bar1 + 1);
  if (bar2 == std::string::npos) return false;
  uint32_t seed = static_cast<uint32_t>(std::stoul(bytes.substr(bar1 + 1, bar2 - bar1 - 1)));
  return bytes == Content(bytes.substr(0, bar1), seed, bytes.size());
}

// Stores bytes under name through Open(name, OpenMode::Write) and Commit.
inline platform::Status StoreEntry(storage::PackedArchive& fs, const std::string& name,
                                   std::string_view bytes) {
  std::unique_ptr<storage::PackedFile> file;
  if (platform::Status opened = fs.OpenEntry(name, storage::OpenMode::Write, file); !opened.ok()) {
    return opened;
  }
  return fs.Commit(file.get(), static_cast<uint32_t>(bytes.size()), bytes.data());
}
inline bool Store(storage::PackedArchive& fs, const std::string& name, std::string_view bytes) {
  return StoreEntry(fs, name, bytes).ok();
}

// The entry's content as Read delivers it; empty when it cannot be opened.
inline std::string ReadEntry(storage::PackedArchive& fs, const std::string& name) {
  std::unique_ptr<storage::Stream> file = fs.Open(name, storage::OpenMode::Read);
  if (!file) return {};
  std::string out(file->GetSize(), '\0');
  int32_t got = file->Read(out.data(), static_cast<int32_t>(out.size()));
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// Writes an index file from records (as given, duplicates included).
inline void WriteIndex(const std::string& root, const std::vector<storage::IndexRecord>& records) {
  storage::IndexWriter writer;
  for (const auto& r : records) writer.Append(r.name, r.offset, r.size);
  Spill(root + "/data.000", writer.Bytes());
}

inline std::string DataPath(const std::string& root, int number, const char* suffix = "") {
  return root + "/" + storage::DataFileName("data", number) + suffix;
}

// What the player reads for a failure with this number: the system's text, then the number.
inline std::string Sentence(platform::SystemError error) {
  return platform::SystemErrorText(error) + "(" + std::to_string(error.code) + ")";
}

// A fresh opening of the archive in `root` (no faults) holds exactly `entries` (stored name ->
// content), and no index rewrite is left half done.
inline void ExpectArchiveHolds(const std::string& root,
                               const std::map<std::string, std::string>& entries) {
  storage::PackedArchive check(platform::Env::Default(), root);
  ASSERT_TRUE(check.OpenArchive().ok());
  EXPECT_EQ(check.EntryCount(), entries.size());
  for (const auto& [name, content] : entries) EXPECT_EQ(ReadEntry(check, name), content) << name;
  EXPECT_FALSE(std::filesystem::exists(root + "/data.000.new"));
}

// A repacking host that only lets the run go.
struct SilentHost : storage::RepackingHost {
  bool IsRepackCancelled() override { return false; }
  void SetRepackState(int32_t) override {}
  void ClearRepackNames() override {}
  void AppendRepackName(const std::string&) override {}
  void SetRepackIndex(int32_t) override {}
  void RepackLog(int, const std::string&) override {}
  bool HasDownloadHandler() override { return false; }
  bool FinishRepacking(bool) override { return false; }
};

}  // namespace archive_test

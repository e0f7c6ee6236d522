// The archive's index as a table of many entries: names found without letter case after many
// insertions and removals, and the order in which the index is enumerated and saved (by hash in
// 50 buckets, then hash, then lower-cased name) kept whatever was removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "storage/packed_archive.h"
#include "tests/storage/archive_test_support.h"

using namespace storage;

namespace {

using namespace archive_test;

std::string Lowered(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The order the index has always been written in, computed on its own.
std::vector<std::string> ExpectedOrder(const std::vector<std::string>& names) {
  std::vector<std::tuple<uint32_t, uint32_t, std::string, std::string>> keyed;
  for (const std::string& name : names) {
    uint32_t hash = 0;
    for (char c : Lowered(name)) hash = hash * 31u + static_cast<uint8_t>(c);
    keyed.emplace_back(hash % 50, hash, Lowered(name), name);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> order;
  for (const auto& key : keyed) order.push_back(std::get<3>(key));
  return order;
}

std::vector<std::string> NamesOf(const PackedArchive& fs) {
  std::vector<std::string> names;
  for (const auto& entry : fs.Entries()) names.push_back(entry.name);
  return names;
}

std::string SwapCase(std::string name) {
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  return name;
}

TEST(ArchiveEntryTable, ManyEntriesSurviveRemovalsInOrderAndThroughASave) {
  TempDir dir;
  // Names with mixed case and bytes above 0x7f (scrambled-looking), plus later records that
  // differ only in case: the first record of a name stands.
  std::vector<storage::IndexRecord> records;
  std::vector<std::string> names;
  std::set<std::string> lowered;
  for (int k = 0; k < 6000; ++k) {
    std::string name = (k % 3 ? "Dir/File_" : "dir/\xE9t\xE9_") + std::to_string(k * 7919 % 100003);
    if (!lowered.insert(Lowered(name)).second) continue;
    names.push_back(name);
    records.push_back({name, static_cast<uint32_t>(k * 4), 4});
  }
  for (int k = 0; k < 200; ++k) records.push_back({SwapCase(names[k * 3]), 0, 4});
  WriteIndex(dir.path(), records);

  PackedArchive fs(platform::Env::Default(), dir.path());
  ASSERT_TRUE(fs.OpenArchive().ok());
  ASSERT_EQ(fs.EntryCount(), names.size());
  EXPECT_EQ(NamesOf(fs), ExpectedOrder(names));
  PackedArchive::Entry entry;
  ASSERT_TRUE(fs.FindEntry(SwapCase(names[0]), entry));
  EXPECT_EQ(entry.name, names[0]);  // the first record, not its later case twin
  EXPECT_EQ(entry.offset, 0u);

  // Remove every third name, some through another letter case.
  std::vector<std::string> kept;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k % 3 == 1) {
      ASSERT_TRUE(fs.Remove(k % 2 ? SwapCase(names[k]) : names[k])) << names[k];
    } else {
      kept.push_back(names[k]);
    }
  }
  ASSERT_EQ(fs.EntryCount(), kept.size());
  for (size_t k = 0; k < names.size(); ++k) {
    EXPECT_EQ(fs.Exists(SwapCase(names[k])), k % 3 != 1) << names[k];
    EXPECT_FALSE(fs.Exists(names[k] + "x"));
  }
  EXPECT_FALSE(fs.Remove(names[1]));
  EXPECT_EQ(NamesOf(fs), ExpectedOrder(kept));

  // The saved index holds the kept entries in that order, each at its own range.
  ASSERT_TRUE(fs.SaveIndex().ok());
  const std::string bytes = Slurp(dir.path() + "/data.000");
  storage::IndexReader reader(bytes);
  storage::IndexRecord record;
  std::vector<std::string> saved;
  while (reader.Next(record)) {
    saved.push_back(record.name);
    ASSERT_TRUE(fs.FindEntry(record.name, entry));
    EXPECT_EQ(record.offset, entry.offset);
  }
  EXPECT_EQ(saved, ExpectedOrder(kept));
}

}  // namespace

// Index files nobody should trust: every one opens, bad entries read as nothing, and new data
// never lands on a good entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/compressed_block.h"
#include "storage/packed_archive.h"
#include "tests/storage/archive_test_support.h"

using namespace storage;

namespace {

using namespace archive_test;

std::string HeaderOnlyBlock(uint32_t uncompressed, size_t total) {
  std::string block(reinterpret_cast<const char*>(storage::kBlockMagic), 5);
  for (int k = 0; k < 4; ++k) block += static_cast<char>(uncompressed >> (8 * k));
  uint32_t stream = static_cast<uint32_t>(total - 13);
  for (int k = 0; k < 4; ++k) block += static_cast<char>(stream >> (8 * k));
  block += Bytes(total - 13, 3);
  return block;
}

TEST(ArchiveHostileIndex, BadEntriesReadNothingAndGoodOnesSurvive) {
  // Data file 1 is 1000 bytes: "good" at [0,100); a compressed block with a lying size at
  // [100,200); everything else points outside the file or overlaps "good".
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t size;
  };
  const Case bad[] = {
      {"offset past the end", 5000, 10},
      {"size past the end", 900, 200},
      {"offset near 4 GiB", 0xFFFFFF00u, 0x1000},
      {"size near 4 GiB", 10, 0xFFFFFFF0u},
      {"offset + size wraps 32 bits", 0x80000000u, 0x80000010u},
  };
  TempDir dir;
  std::string data = Bytes(1000, 1);
  std::string lying = HeaderOnlyBlock(0xFFFFFFF0u, 100);  // claims 4 GiB from 87 bytes
  data.replace(100, 100, lying);
  std::string implausibleButSmall = HeaderOnlyBlock(60000, 100);  // garbage stream
  data.replace(200, 100, implausibleButSmall);
  Spill(DataPath(dir.path(), 1), data);

  std::vector<storage::IndexRecord> records = {
      {NameIn(1, 0), 0, 100}, {NameIn(1, 1), 100, 100}, {NameIn(1, 2), 200, 100}};
  for (size_t k = 0; k < std::size(bad); ++k) {
    records.push_back({NameIn(1, 3 + static_cast<int>(k)), bad[k].offset, bad[k].size});
  }
  Spill(DataPath(dir.path(), 2), Bytes(100, 2));
  records.push_back({NameIn(2, 0), 0, 100});
  records.push_back({NameIn(2, 1), 5000, 10});
  records.push_back({std::string(255, 'L'), 300, 10});         // longest name
  records.push_back({"", 310, 10});                            // empty name
  records.push_back({"F" + NameIn(1, 0).substr(1), 500, 10});  // duplicate: dropped
  WriteIndex(dir.path(), records);
  std::string index = Slurp(dir / "data.000");
  Spill(dir / "data.000", index + std::string("\x05", 1));  // a record cut short

  PackedArchive fs(platform::Env::Default(), dir.path());
  ASSERT_TRUE(fs.OpenArchive().ok());
  EXPECT_EQ(fs.EntryCount(), records.size() - 1);
  EXPECT_EQ(ReadEntry(fs, NameIn(1, 0)), data.substr(0, 100));
  EXPECT_EQ(ReadEntry(fs, NameIn(1, 1)), "");  // the 4 GiB claim is never allocated
  EXPECT_EQ(ReadEntry(fs, NameIn(1, 2)), "");  // a block that does not decompress
  for (size_t k = 0; k < std::size(bad); ++k) {
    SCOPED_TRACE(bad[k].what);
    std::string name = NameIn(1, 3 + static_cast<int>(k));
    auto file = fs.Open(name, OpenMode::Read);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetSize(), 0u);
    char buffer[64];
    EXPECT_EQ(file->Read(buffer, sizeof buffer), 0);
  }
  // Data file 1 is claimed up to past 4 GiB: a store there fails instead of overwriting.
  EXPECT_FALSE(Store(fs, NameIn(1, 20), Bytes(50, 1)));
  // Data file 2: a good entry and one far past the end; new files go around the good one.
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(Store(fs, NameIn(2, 20 + k), Bytes(50 + k, k)));
    EXPECT_EQ(ReadEntry(fs, NameIn(2, 20 + k)), Bytes(50 + k, k));
  }
  EXPECT_EQ(ReadEntry(fs, NameIn(1, 0)), data.substr(0, 100));
  EXPECT_EQ(ReadEntry(fs, NameIn(2, 0)), Bytes(100, 2));
  // The overlaps were named for a download.
  EXPECT_NE(Slurp(dir / "corrupted.txt").find(NameIn(1, 0)), std::string::npos);
}

TEST(ArchiveHostileIndex, RandomIndexBytesNeverCrash) {
  TempDir dir;
  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    std::string index(random() % 600, '\0');
    for (char& c : index) c = static_cast<char>(random());
    Spill(dir / "data.000", index);
    for (int number = 1; number <= 8; ++number) {
      Spill(DataPath(dir.path(), number), Bytes(random() % 3000, round * 8 + number));
    }
    PackedArchive fs(platform::Env::Default(), dir.path());
    ASSERT_TRUE(fs.OpenArchive().ok());
    for (const auto& entry : fs.Entries()) {
      auto file = fs.Open(entry.name, OpenMode::Read);
      if (!file) continue;
      std::string out(file->GetSize(), '\0');
      int32_t got = file->Read(out.data(), static_cast<int32_t>(out.size()));
      EXPECT_LE(got, static_cast<int32_t>(out.size()));
    }
    fs.GetTotalFreeSpace();
    ASSERT_TRUE(Store(fs, "after", "bytes"));
    EXPECT_EQ(ReadEntry(fs, "after"), "bytes");
  }
}

}  // namespace

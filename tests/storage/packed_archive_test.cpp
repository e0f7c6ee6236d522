// The packing file system over real archive files in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "storage/compressed_block.h"
#include "storage/packed_archive.h"
#include "tests/storage/archive_test_support.h"

using namespace storage;

namespace {

using namespace archive_test;
using Extent = PackedArchive::Extent;

class PackedArchiveTest : public ::testing::Test {
 protected:
  TempDir dir;

  std::unique_ptr<PackedArchive> OpenFs() {
    auto fs = std::make_unique<PackedArchive>(platform::Env::Default(), dir.path());
    EXPECT_TRUE(fs->OpenArchive().ok());
    return fs;
  }
  // Data file `number` holds `entries` (name, offset, size) over `fileSize` bytes of pattern.
  void MakeArchive(int number, const std::vector<storage::IndexRecord>& entries, size_t fileSize) {
    WriteIndex(dir.path(), entries);
    Spill(DataPath(dir.path(), number), Bytes(fileSize, 99));
  }
};

TEST_F(PackedArchiveTest, EmptyFolderOpensEmptyAndFirstStoreCreatesItsDataFile) {
  auto fs = OpenFs();
  EXPECT_EQ(fs->EntryCount(), 0u);
  EXPECT_EQ(fs->GetRoot(), dir.path() + "/");
  EXPECT_EQ(fs->GetFullPath("a.txt"), dir.path() + "/a.txt");
  std::string name = NameIn(3, 0);
  EXPECT_FALSE(std::filesystem::exists(DataPath(dir.path(), 3)));
  ASSERT_TRUE(Store(*fs, name, "hello"));
  EXPECT_TRUE(std::filesystem::exists(DataPath(dir.path(), 3)));
  EXPECT_EQ(ReadEntry(*fs, name), "hello");
  EXPECT_TRUE(fs->Exists(name));
  EXPECT_FALSE(fs->IsAbsent(name));
  EXPECT_TRUE(fs->Exists("F" + name.substr(1)));  // names compare without case
  EXPECT_EQ(fs->GetFileSize(name), 5u);
  EXPECT_EQ(fs->GetTotalDataSize(), 5u);
}

TEST_F(PackedArchiveTest, BestFitAllocationTable) {
  // Data file 2 holds entries at [100,200) and [250,260): usable extents (0,100) and (200,50).
  struct Case {
    uint32_t count;
    uint32_t expectedOffset;
    std::vector<Extent> remaining;
  };
  const Case cases[] = {
      {50, 200, {{0, 100}}},              // an exact fit is taken at once
      {60, 0, {{60, 40}, {200, 50}}},     // the smallest larger extent
      {40, 200, {{0, 100}, {240, 10}}},   // smallest larger, even if later
      {100, 0, {{200, 50}}},              // exact fit, first extent
      {101, 260, {{0, 100}, {200, 50}}},  // nothing fits: appended at the end of data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    MakeArchive(2, {{NameIn(2, 0), 100, 100}, {NameIn(2, 1), 250, 10}}, 260);
    auto fs = OpenFs();
    ASSERT_EQ(fs->UsableExtents(1), (std::vector<Extent>{{0, 100}, {200, 50}}));
    EXPECT_EQ(fs->GetTotalFreeSpace(), 150u);
    std::string name = NameIn(2, 5);
    std::string bytes = Bytes(c.count, c.count);
    ASSERT_TRUE(Store(*fs, name, bytes));
    PackedArchive::Entry entry;
    ASSERT_TRUE(fs->FindEntry(name, entry));
    EXPECT_EQ(entry.offset, c.expectedOffset);
    EXPECT_EQ(fs->UsableExtents(1), c.remaining);
    EXPECT_EQ(ReadEntry(*fs, name), bytes);
    EXPECT_EQ(ReadEntry(*fs, NameIn(2, 0)), Bytes(260, 99).substr(100, 100));  // neighbours intact
  }
}

TEST_F(PackedArchiveTest, TwoStoresFillExtentsAsTheDocumentedSequence) {
  MakeArchive(2, {{NameIn(2, 0), 100, 100}, {NameIn(2, 1), 250, 10}}, 260);
  auto fs = OpenFs();
  ASSERT_TRUE(Store(*fs, NameIn(2, 5), Bytes(50, 1)));
  ASSERT_TRUE(Store(*fs, NameIn(2, 6), Bytes(60, 2)));
  PackedArchive::Entry a, b;
  fs->FindEntry(NameIn(2, 5), a);
  fs->FindEntry(NameIn(2, 6), b);
  EXPECT_EQ(a.offset, 200u);
  EXPECT_EQ(b.offset, 0u);
  EXPECT_EQ(fs->UsableExtents(1), (std::vector<Extent>{{60, 40}}));
}

TEST_F(PackedArchiveTest, FreeListsFromIndexTable) {
  // Overlapping entries name both in corrupted.txt and open no gap inside the larger entry.
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // offset, size (names a, b, c...)
    std::vector<Extent> usable;
    std::string corrupted;  // names, one a line
  };
  const Case cases[] = {
      {"gaps before, between and none after", {{10, 10}, {30, 5}}, {{0, 10}, {20, 10}}, ""},
      {"touching entries", {{0, 10}, {10, 10}}, {}, ""},
      {"overlap", {{0, 100}, {50, 10}}, {}, "a\nb\n"},
      {"entry inside a larger one",
       {{0, 100}, {10, 10}, {50, 10}, {200, 1}},
       {{100, 100}},
       "a\nb\na\nc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    std::vector<storage::IndexRecord> records;
    std::vector<std::string> names;
    for (size_t k = 0; k < c.entries.size(); ++k) {
      names.push_back(NameIn(4, static_cast<int>(k)));
      records.push_back({names.back(), c.entries[k].first, c.entries[k].second});
    }
    MakeArchive(4, records, 300);
    auto fs = OpenFs();
    EXPECT_EQ(fs->UsableExtents(3), c.usable);
    std::string expected;
    for (char letter : c.corrupted) {
      expected += letter == '\n' ? std::string("\n") : names[letter - 'a'];
    }
    EXPECT_EQ(Slurp(dir / "corrupted.txt"), expected);
  }
}

TEST_F(PackedArchiveTest, ReplacedRangeIsNotReusedBeforeTheNextLoad) {
  std::string a = NameIn(5, 0), b = NameIn(5, 1);
  {
    auto fs = OpenFs();
    ASSERT_TRUE(Store(*fs, a, Bytes(100, 1)));
    ASSERT_TRUE(Store(*fs, b, Bytes(100, 2)));
    ASSERT_TRUE(Store(*fs, a, Bytes(50, 3)));  // replaces a
    PackedArchive::Entry entry;
    fs->FindEntry(a, entry);
    EXPECT_EQ(entry.offset, 200u);  // not into a's old range
    EXPECT_EQ(fs->ReleasedExtents(4), (std::vector<Extent>{{0, 100}}));
    EXPECT_TRUE(fs->UsableExtents(4).empty());
    ASSERT_TRUE(fs->SaveIndex().ok());
  }
  auto fs = OpenFs();
  EXPECT_EQ(fs->UsableExtents(4), (std::vector<Extent>{{0, 100}}));
  EXPECT_EQ(ReadEntry(*fs, a), Bytes(50, 3));
  EXPECT_EQ(ReadEntry(*fs, b), Bytes(100, 2));
}

TEST_F(PackedArchiveTest, EndOfDataNeverDropsBelowRangesTheSavedIndexNames) {
  // Removing the last entry must not let an append start inside its bytes: the index on disk
  // still names them until it is saved again.
  std::string a = NameIn(6, 0), b = NameIn(6, 1), c = NameIn(6, 2);
  {
    auto fs = OpenFs();
    ASSERT_TRUE(Store(*fs, a, Bytes(100, 1)));
    ASSERT_TRUE(Store(*fs, b, Bytes(100, 2)));
    ASSERT_TRUE(fs->SaveIndex().ok());
  }
  auto fs = OpenFs();
  ASSERT_TRUE(fs->Remove(b));
  EXPECT_FALSE(fs->Remove(b));
  ASSERT_TRUE(Store(*fs, NameIn(1, 0), "other data file"));  // opens a handle: ends recomputed
  ASSERT_TRUE(Store(*fs, c, Bytes(100, 3)));
  PackedArchive::Entry entry;
  fs->FindEntry(c, entry);
  EXPECT_EQ(entry.offset, 200u);
  EXPECT_EQ(fs->EndOfData(5), 300u);
  // The saved index still reads b correctly.
  PackedArchive reopened(platform::Env::Default(), dir.path());
  ASSERT_TRUE(reopened.OpenArchive().ok());
  EXPECT_EQ(ReadEntry(reopened, b), Bytes(100, 2));
}

TEST_F(PackedArchiveTest, AbandonedWriterStoresNothingAndAnEmptyCommitStoresAnEmptyEntry) {
  std::string name = NameIn(1, 0);
  auto fs = OpenFs();
  ASSERT_TRUE(Store(*fs, name, "kept"));
  {
    auto file = fs->Open(name, OpenMode::Write);
    ASSERT_NE(file, nullptr);
  }  // destroyed with 0 bytes written and never committed: nothing happens
  EXPECT_EQ(ReadEntry(*fs, name), "kept");
  EXPECT_EQ(fs->EntryCount(), 1u);
  EXPECT_NE(fs->Open(name, OpenMode::Write), nullptr);  // no longer pending

  // An empty file is an entry of size 0, new or replacing an older one; it takes no space and
  // overlaps nothing, even beside entries starting at offset 0.
  std::string fresh = NameIn(1, 1);
  ASSERT_TRUE(Store(*fs, fresh, ""));
  ASSERT_TRUE(Store(*fs, name, ""));
  ASSERT_TRUE(Store(*fs, NameIn(1, 2), "after"));
  for (const std::string& n : {fresh, name}) {
    EXPECT_TRUE(fs->Exists(n));
    EXPECT_EQ(fs->GetFileSize(n), 0u);
    auto file = fs->Open(n, OpenMode::Read);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetSize(), 0u);
    EXPECT_TRUE(dynamic_cast<PackedFile*>(file.get())->IsReadable());
  }
  ASSERT_TRUE(fs->CloseAll(true).ok());
  auto reopened = OpenFs();
  EXPECT_EQ(reopened->EntryCount(), 3u);
  EXPECT_EQ(ReadEntry(*reopened, NameIn(1, 2)), "after");
  EXPECT_TRUE(reopened->Exists(fresh));
  EXPECT_EQ(reopened->GetFileSize(fresh), 0u);
  reopened.reset();

  // Wherever an empty entry points (archives made elsewhere), it neither overlaps an entry nor
  // moves the end of data.
  WriteIndex(dir.path(), {{NameIn(2, 0), 0, 100}, {NameIn(2, 1), 50, 0}, {NameIn(2, 2), 5000, 0}});
  Spill(DataPath(dir.path(), 2), Bytes(100, 1));
  auto foreign = OpenFs();
  EXPECT_EQ(foreign->EndOfData(1), 100u);
  EXPECT_EQ(foreign->GetTotalFreeSpace(), 0u);
  ASSERT_TRUE(Store(*foreign, NameIn(2, 3), "tail"));
  PackedArchive::Entry tail;
  ASSERT_TRUE(foreign->FindEntry(NameIn(2, 3), tail));
  EXPECT_EQ(tail.offset, 100u);
  EXPECT_FALSE(std::filesystem::exists(dir / "corrupted.txt"));
}

TEST_F(PackedArchiveTest, WritableFileCommitsFromItsDestructor) {
  std::string name = NameIn(7, 0);
  auto fs = OpenFs();
  {
    auto file = fs->Open(name, OpenMode::Write);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Write("hello ", 6), 6);
    EXPECT_EQ(file->Write("world", 5), 5);
    EXPECT_EQ(file->GetSize(), 11u);
    EXPECT_EQ(file->Seek(0, platform::SeekOrigin::Start), 0u);
    char back[11];
    EXPECT_EQ(file->Read(back, 11), 11);  // a writable file reads back what it holds
    EXPECT_EQ(std::string(back, 11), "hello world");
    EXPECT_EQ(fs->Open(name, OpenMode::Write), nullptr);  // a second writer of the same name
  }
  EXPECT_EQ(ReadEntry(*fs, name), "hello world");
  EXPECT_NE(fs->Open(name, OpenMode::Write), nullptr);  // no longer pending
}

TEST_F(PackedArchiveTest, OpenForReadingAbsentNameCreatesItsDataFileOnly) {
  auto fs = OpenFs();
  std::string name = NameIn(8, 0);
  EXPECT_EQ(fs->Open(name, OpenMode::Read), nullptr);
  EXPECT_TRUE(std::filesystem::exists(DataPath(dir.path(), 8)));
  EXPECT_EQ(std::filesystem::file_size(DataPath(dir.path(), 8)), 0u);
}

TEST_F(PackedArchiveTest, ReadOnlyFileRefusesWritesAndSeeksStayInside) {
  std::string name = NameIn(2, 0);
  auto fs = OpenFs();
  ASSERT_TRUE(Store(*fs, name, "0123456789"));
  auto file = fs->Open(name, OpenMode::Read);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Write("x", 1), 0);
  struct Case {
    int32_t offset;
    platform::SeekOrigin origin;
    uint32_t expected;
  };
  constexpr auto kStart = platform::SeekOrigin::Start;
  constexpr auto kCurrent = platform::SeekOrigin::Current;
  constexpr auto kEnd = platform::SeekOrigin::End;
  const Case cases[] = {{3, kStart, 3}, {4, kCurrent, 7},   {5, kEnd, 10},
                        {-3, kEnd, 10}, {-20, kCurrent, 0}, {50, kStart, 10}};
  for (const Case& c : cases) {
    EXPECT_EQ(file->Seek(c.offset, c.origin), c.expected)
        << c.offset << "/" << static_cast<int>(c.origin);
  }
  file->Seek(6, kStart);
  char rest[10];
  EXPECT_EQ(file->Read(rest, 10), 4);
  EXPECT_EQ(std::string(rest, 4), "6789");
  EXPECT_TRUE(file->IsEOF());
  EXPECT_TRUE(fs->Commit(file.get(), 3, "abc").ok());  // read-only: nothing happens
  EXPECT_EQ(ReadEntry(*fs, name), "0123456789");
}

TEST_F(PackedArchiveTest, CompressedEntryReadsWholeAndUncompressed) {
  std::string plain = Bytes(3000, 5) + std::string(5000, 'z');
  std::string block = storage::CompressBlock(plain);
  ASSERT_LT(block.size(), plain.size());
  std::string name = NameIn(3, 0);
  auto fs = OpenFs();
  ASSERT_TRUE(Store(*fs, name, block));
  EXPECT_EQ(fs->GetFileSize(name), block.size());  // the stored size
  auto file = fs->Open(name, OpenMode::Read);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetSize(), plain.size());
  std::string small(block.size(), '\0');
  // Too little room for the content: nothing is delivered rather than too much.
  EXPECT_EQ(file->Read(small.data(), static_cast<int32_t>(small.size())), 0);
  std::string out(plain.size(), '\0');
  EXPECT_EQ(file->Read(out.data(), static_cast<int32_t>(out.size())),
            static_cast<int32_t>(plain.size()));
  EXPECT_EQ(out, plain);
  EXPECT_EQ(file->Tell(), block.size());  // the stored bytes were consumed
}

TEST_F(PackedArchiveTest, TwelveBytesStartingWithTheMagicAreRaw) {
  std::string raw(reinterpret_cast<const char*>(storage::kBlockMagic), 5);
  raw += "1234567";
  auto fs = OpenFs();
  ASSERT_TRUE(Store(*fs, NameIn(1, 0), raw));
  EXPECT_EQ(ReadEntry(*fs, NameIn(1, 0)), raw);
}

TEST_F(PackedArchiveTest, SaveIndexKeepsPreviousAsBackupAndRefusesEmptyIndex) {
  auto fs = OpenFs();
  EXPECT_FALSE(fs->SaveIndex().ok());  // empty: nothing written
  EXPECT_FALSE(std::filesystem::exists(dir / "data.000"));
  ASSERT_TRUE(Store(*fs, NameIn(1, 0), "one"));
  ASSERT_TRUE(fs->SaveIndex().ok());
  std::string first = Slurp(dir / "data.000");
  ASSERT_TRUE(Store(*fs, NameIn(1, 1), "two"));
  ASSERT_TRUE(fs->SaveIndex().ok());
  EXPECT_EQ(Slurp(dir / "data.000.old"), first);
  EXPECT_FALSE(std::filesystem::exists(dir / "data.000.new"));
  auto records = storage::ParseIndex(Slurp(dir / "data.000"));
  EXPECT_EQ(records.size(), 2u);

  // Everything removed: the empty index is not saved, the file on disk stays.
  std::string second = Slurp(dir / "data.000");
  fs->Remove(NameIn(1, 0));
  fs->Remove(NameIn(1, 1));
  EXPECT_FALSE(fs->CloseAll(true).ok());
  EXPECT_EQ(Slurp(dir / "data.000"), second);
  EXPECT_EQ(fs->HandleSetCount(), 0u);
}

TEST_F(PackedArchiveTest, CloseAllWithoutSavingDropsHandles) {
  auto fs = OpenFs();
  ASSERT_TRUE(Store(*fs, NameIn(1, 0), "one"));
  EXPECT_EQ(fs->HandleSetCount(), 1u);
  EXPECT_TRUE(fs->CloseAll(false).ok());  // nothing asked to be saved
  EXPECT_EQ(fs->HandleSetCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "data.000"));
  EXPECT_EQ(ReadEntry(*fs, NameIn(1, 0)), "one");  // handles come back on demand
  EXPECT_TRUE(fs->CloseAll(true).ok());
}

TEST_F(PackedArchiveTest, EnumerateVisitsEveryNameAndStopsOnFalse) {
  auto fs = OpenFs();
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(Store(*fs, "name" + std::to_string(k), "x"));
  struct Collect : FileSystem::FileHandler {
    std::vector<std::string> names;
    size_t stopAfter = 1000;
    bool OnFile(const std::string& name) override {
      names.push_back(name);
      return names.size() < stopAfter;
    }
  } all, some;
  fs->Enumerate(all);
  EXPECT_EQ(all.names.size(), 20u);
  some.stopAfter = 5;
  fs->Enumerate(some);
  EXPECT_EQ(some.names.size(), 5u);
  // Enumeration follows the saved index's order.
  ASSERT_TRUE(fs->SaveIndex().ok());
  auto records = storage::ParseIndex(Slurp(dir / "data.000"));
  ASSERT_EQ(records.size(), 20u);
  for (size_t k = 0; k < 20; ++k) EXPECT_EQ(records[k].name, all.names[k]);
}

TEST_F(PackedArchiveTest, RemoveDirectoryDropsIndexedNamesOfItsFiles) {
  auto fs = OpenFs();
  ASSERT_TRUE(Store(*fs, "listed.txt", "x"));
  ASSERT_TRUE(Store(*fs, "other.txt", "y"));
  std::string sub = dir / "sub";
  std::filesystem::create_directories(sub);
  Spill(sub + "/listed.txt", "loose");
  EXPECT_FALSE(fs->RemoveDirectory(sub));  // not empty: not removed
  EXPECT_FALSE(fs->Exists("listed.txt"));
  EXPECT_TRUE(fs->Exists("other.txt"));
  std::filesystem::remove(sub + "/listed.txt");
  EXPECT_TRUE(fs->RemoveDirectory(sub + "/"));
  EXPECT_FALSE(std::filesystem::exists(sub));
}

TEST_F(PackedArchiveTest, MakeRootCreatesTheFolderOnce) {
  auto fs = OpenFs();
  std::string root = dir / "nested/root";
  EXPECT_TRUE(fs->MakeRoot(root));
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_EQ(fs->GetRoot(), root + "/");
  EXPECT_FALSE(fs->MakeRoot(root));  // already there
  EXPECT_TRUE(fs->IsReady());
}

TEST_F(PackedArchiveTest, PlatformFailuresAreReturnedForTheCallerToShow) {
  // A data file that cannot be opened or created: a null file, and the reason without a path
  // (the data-file box's text); the storage layer itself shows nothing.
  std::filesystem::create_directories(DataPath(dir.path(), 3));
  auto fs = OpenFs();
  EXPECT_EQ(fs->Open(NameIn(3, 0), OpenMode::Write), nullptr);
  const platform::Status opened = StoreEntry(*fs, NameIn(3, 0), "three");
  EXPECT_EQ(opened.kind(), platform::StatusKind::Io);
  EXPECT_EQ(opened.Text(), Sentence(platform::ErrnoError(test_numbers::kIsAFolder)));

  ASSERT_TRUE(Store(*fs, NameIn(1, 0), "one"));
  ASSERT_TRUE(fs->SaveIndex().ok());

  // A new index file that cannot be created: the reason with its path; data.000 untouched.
  std::string saved = Slurp(dir / "data.000");
  std::filesystem::create_directories(dir / "data.000.new/blocker");
  ASSERT_TRUE(Store(*fs, NameIn(1, 1), "two"));
  EXPECT_EQ(fs->SaveIndex().Text(), Sentence(platform::ErrnoError(test_numbers::kIsAFolder)) +
                                        " - " + dir.path() + "/data.000.new");
  EXPECT_EQ(Slurp(dir / "data.000"), saved);
}

TEST_F(PackedArchiveTest, UnreadableIndexFailsToOpenInsteadOfLookingEmpty) {
  std::filesystem::create_directories(dir / "data.000");
  PackedArchive fs(platform::Env::Default(), dir.path());
  EXPECT_FALSE(fs.OpenArchive().ok());
}

TEST_F(PackedArchiveTest, NamesTheIndexCannotHoldAreRefusedWhenOpenedForWriting) {
  auto fs = OpenFs();
  EXPECT_EQ(fs->Open(std::string(256, 'n'), OpenMode::Write), nullptr);
  // A "/" scrambles to a 0 byte; reading the index back would cut the name there.
  const std::string cut = storage::EncodeName("data/model/a.txt");
  ASSERT_NE(cut.find('\0'), std::string::npos);
  EXPECT_EQ(fs->Open(cut, OpenMode::Write), nullptr);
  EXPECT_NE(fs->Open(std::string(255, 'n'), OpenMode::Write), nullptr);
  EXPECT_NE(fs->Open("data/model/a.txt", OpenMode::Write), nullptr);
}

TEST_F(PackedArchiveTest, AppendLargerThanOnePieceArrivesWhole) {
  // Appends go out in pieces of 50 MiB; the bytes after the first piece must follow it.
  std::string big = Bytes(PackedArchive::kAppendPieceSize + 4099, 11);
  auto fs = OpenFs();
  ASSERT_TRUE(Store(*fs, NameIn(1, 0), "head"));
  ASSERT_TRUE(Store(*fs, NameIn(1, 1), big));
  EXPECT_EQ(std::filesystem::file_size(DataPath(dir.path(), 1)), 4 + big.size());
  EXPECT_TRUE(ReadEntry(*fs, NameIn(1, 1)) == big);
}

TEST_F(PackedArchiveTest, TotalsAreSixtyFourBit) {
  // Entries of nearly 4 GiB each (sparse data files) add up beyond 32 bits.
  std::vector<storage::IndexRecord> records;
  for (int number = 1; number <= 3; ++number) {
    records.push_back({NameIn(number, 0), 0x100, 0xF0000000u});
  }
  WriteIndex(dir.path(), records);
  auto fs = OpenFs();
  EXPECT_EQ(fs->GetTotalDataSize(), 3ull * 0xF0000000u);
  EXPECT_EQ(fs->GetTotalFreeSpace(), 3ull * 0x100);
}

}  // namespace

// Entries stored in pieces (BeginEntry / EntryAppender): the same place and the same bytes on
// disk as the whole-buffer store, and an entry that is not committed leaves the archive as it
// was, its room free again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "storage/packed_archive.h"
#include "tests/storage/archive_test_support.h"

using namespace storage;

namespace {

using namespace archive_test;
using Extent = PackedArchive::Extent;

class PackedArchivePieces : public ::testing::Test {
 protected:
  TempDir dir;
  platform::FaultEnv env;

  std::unique_ptr<PackedArchive> OpenFs() {
    auto fs = std::make_unique<PackedArchive>(env, dir.path());
    EXPECT_TRUE(fs->OpenArchive().ok());
    return fs;
  }
  // Data file 2 holds entries at [100,200) and [250,260): usable extents (0,100) and (200,50).
  void MakeGappedArchive() {
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    WriteIndex(dir.path(), {{NameIn(2, 0), 100, 100}, {NameIn(2, 1), 250, 10}});
    Spill(DataPath(dir.path(), 2), Bytes(260, 99));
  }
  static platform::Status StoreInPieces(PackedArchive& fs, const std::string& name,
                                        const std::string& bytes, size_t piece) {
    std::unique_ptr<EntryAppender> entry;
    platform::Status status = fs.BeginEntry(name, static_cast<uint32_t>(bytes.size()), entry);
    for (size_t at = 0; status.ok() && at < bytes.size(); at += piece) {
      status = entry->Append(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    return status.ok() ? entry->Commit() : status;
  }
};

// Where an entry lands and what the data file holds afterwards, for the whole-buffer store and
// for pieces of several sizes: the same answer for every size, from an exact fit to an append.
TEST_F(PackedArchivePieces, LandWhereTheWholeStoreWould) {
  for (uint32_t count : {50u, 60u, 100u, 101u, 0u}) {
    std::vector<std::string> dataFiles;
    std::vector<uint32_t> offsets;
    std::vector<std::vector<Extent>> usable;
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
      SCOPED_TRACE("count " + std::to_string(count) + " piece " + std::to_string(piece));
      MakeGappedArchive();
      auto fs = OpenFs();
      const std::string name = NameIn(2, 5);
      const std::string bytes = Bytes(count, count + 1);
      if (piece == 0) {
        ASSERT_TRUE(Store(*fs, name, bytes));
      } else {
        ASSERT_TRUE(StoreInPieces(*fs, name, bytes, piece).ok());
      }
      PackedArchive::Entry entry;
      ASSERT_TRUE(fs->FindEntry(name, entry));
      EXPECT_EQ(entry.size, count);
      EXPECT_EQ(ReadEntry(*fs, name), bytes);
      offsets.push_back(entry.offset);
      usable.push_back(fs->UsableExtents(1));
      ASSERT_TRUE(fs->CloseAll(true).ok());
      dataFiles.push_back(Slurp(DataPath(dir.path(), 2)));
      auto reopened = OpenFs();
      EXPECT_EQ(ReadEntry(*reopened, name), bytes);
      EXPECT_EQ(ReadEntry(*reopened, NameIn(2, 0)), Bytes(260, 99).substr(100, 100));
    }
    for (size_t k = 1; k < offsets.size(); ++k) {
      EXPECT_EQ(offsets[k], offsets[0]) << count;
      EXPECT_EQ(usable[k], usable[0]) << count;
      EXPECT_TRUE(dataFiles[k] == dataFiles[0]) << count;
    }
  }
}

// Every way an entry can end without its Commit: the older entry of the name still reads, the
// counts and free lists are those from before, and the next store takes the same room.
TEST_F(PackedArchivePieces, AnEntryNotCommittedLeavesTheArchiveAsItWas) {
  enum class End { Destroyed, PastTheSize, CommittedShort, WriteFails };
  const struct {
    const char* what;
    End end;
    uint32_t size;  // 60 fits a gap; 500 is appended
  } cases[] = {
      {
          "destroyed midway, in a gap",
          End::Destroyed,
          60,
      },
      {"destroyed midway, at the end", End::Destroyed, 500},
      {"a piece past the announced size", End::PastTheSize, 500},
      {"commit before the last piece", End::CommittedShort, 60},
      {"the disk fails a write", End::WriteFails, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeGappedArchive();
    auto fs = OpenFs();
    const std::string kept = NameIn(2, 0);
    const std::string oldContent = ReadEntry(*fs, kept);
    const std::vector<Extent> usableBefore = fs->UsableExtents(1);
    const uint64_t endBefore = fs->EndOfData(1);
    const std::string bytes = Bytes(c.size, 5);
    {
      std::unique_ptr<EntryAppender> entry;
      ASSERT_TRUE(fs->BeginEntry(kept, c.size, entry).ok());
      // The name is taken while its entry is written.
      EXPECT_EQ(fs->Open(kept, OpenMode::Write), nullptr);
      ASSERT_TRUE(entry->Append(bytes.data(), 10).ok());
      switch (c.end) {
        case End::Destroyed: break;
        case End::PastTheSize:
          EXPECT_EQ(entry->Append(bytes.data(), c.size).kind(), platform::StatusKind::Refused);
          EXPECT_EQ(entry->Written(), 10u);
          break;
        case End::CommittedShort:
          EXPECT_EQ(entry->Commit().kind(), platform::StatusKind::Refused);
          break;
        case End::WriteFails: {
          env.Fail(platform::EnvCall::Write, test_numbers::kIo, "*/data.002");
          const platform::Status failed = entry->Append(bytes.data() + 10, c.size - 10);
          env.ClearRules();
          EXPECT_EQ(failed.error(), platform::ErrnoError(test_numbers::kIo));
          EXPECT_FALSE(entry->Commit().ok());  // the entry stays failed
          break;
        }
      }
      EXPECT_EQ(ReadEntry(*fs, kept), oldContent);
    }
    EXPECT_EQ(ReadEntry(*fs, kept), oldContent);
    EXPECT_EQ(fs->EntryCount(), 2u);
    EXPECT_EQ(fs->UsableExtents(1), usableBefore);
    EXPECT_EQ(fs->EndOfData(1), endBefore);
    // Free again: a store of that size goes where the abandoned entry was going.
    std::unique_ptr<EntryAppender> again;
    ASSERT_TRUE(fs->BeginEntry(kept, c.size, again).ok());
    const uint32_t offset = again->Offset();
    again.reset();
    ASSERT_TRUE(Store(*fs, NameIn(2, 6), bytes));
    PackedArchive::Entry stored;
    ASSERT_TRUE(fs->FindEntry(NameIn(2, 6), stored));
    EXPECT_EQ(stored.offset, offset);
    ASSERT_TRUE(fs->CloseAll(true).ok());
    auto reopened = OpenFs();
    EXPECT_EQ(ReadEntry(*reopened, kept), oldContent);
    EXPECT_EQ(ReadEntry(*reopened, NameIn(2, 6)), bytes);
  }
}

// While an entry is being written at the end of the data, other stores go elsewhere: its room is
// taken from the start. A committed piecewise entry replaces the older one of its name.
TEST_F(PackedArchivePieces, ReservedRoomIsNotHandedOutTwice) {
  MakeGappedArchive();
  auto fs = OpenFs();
  const std::string big = Bytes(1000, 1), small = Bytes(300, 2), replaced = NameIn(2, 1);
  std::unique_ptr<EntryAppender> entry;
  ASSERT_TRUE(fs->BeginEntry(replaced, 1000, entry).ok());
  EXPECT_EQ(entry->Offset(), 260u);
  ASSERT_TRUE(entry->Append(big.data(), 400).ok());
  ASSERT_TRUE(Store(*fs, NameIn(2, 7), small));  // fits no gap: appended after the reserved room
  PackedArchive::Entry other;
  ASSERT_TRUE(fs->FindEntry(NameIn(2, 7), other));
  EXPECT_EQ(other.offset, 1260u);
  ASSERT_TRUE(entry->Append(big.data() + 400, 600).ok());
  EXPECT_EQ(ReadEntry(*fs, replaced), Bytes(260, 99).substr(250, 10));  // old until committed
  ASSERT_TRUE(entry->Commit().ok());
  EXPECT_EQ(ReadEntry(*fs, replaced), big);
  EXPECT_EQ(ReadEntry(*fs, NameIn(2, 7)), small);
  EXPECT_EQ(fs->ReleasedExtents(1), (std::vector<Extent>{{250, 10}}));
  ASSERT_TRUE(fs->CloseAll(true).ok());
  auto reopened = OpenFs();
  EXPECT_EQ(ReadEntry(*reopened, replaced), big);
  EXPECT_EQ(ReadEntry(*reopened, NameIn(2, 7)), small);
  EXPECT_FALSE(std::filesystem::exists(dir / "corrupted.txt"));
}

// An appender the archive outlived does nothing.
TEST_F(PackedArchivePieces, AppenderOutlivingItsArchiveIsInert) {
  MakeGappedArchive();
  auto fs = OpenFs();
  std::unique_ptr<EntryAppender> entry;
  ASSERT_TRUE(fs->BeginEntry(NameIn(2, 5), 4, entry).ok());
  fs.reset();
  EXPECT_FALSE(entry->Append("abcd", 4).ok());
  EXPECT_FALSE(entry->Commit().ok());
  entry.reset();
  EXPECT_EQ(OpenFs()->EntryCount(), 2u);
}

}  // namespace

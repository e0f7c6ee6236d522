// A disk that fails under the packing file system (the file layer's fault seam): storing an
// entry and rewriting the index fail with the platform's reason for the caller to show, and the
// archive on disk opens afterwards with every entry it had.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "platform/files.h"
#include "storage/packed_archive.h"
#include "tests/storage/pfs_test_support.h"
#include "tests/support/process_guards.h"

using test_support::ScopedFileFault;

using namespace storage;

namespace {

using namespace pfs_test;

struct FaultCase {
  const char* name;
  bool duringStore;  // else while the index is rewritten
  platform::FileFault fault;
  const char* sentence;  // what the user reads
  bool namesIndex;       // the index file's errors name "data.000.new"
};

class PfsFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  TempDir dir;
  RecordedBoxes boxes;
  std::map<std::string, std::string> before;  // entries on disk before the failing run

  void SetUp() override {
    PackedArchive fs(dir.path());
    ASSERT_TRUE(fs.OpenArchive());
    for (int number = 1; number <= 3; ++number) {
      for (int k = 0; k < 2; ++k) {
        const std::string name = EncodedNameIn(number, k);
        before[name] = Content(name, number * 10 + k, 300 + 50 * k);
        ASSERT_TRUE(Store(fs, name, before[name]));
      }
    }
    ASSERT_TRUE(fs.CloseAll(true));
  }

  void ExpectArchiveAsBefore() {
    PackedArchive check(dir.path());
    ASSERT_TRUE(check.OpenArchive());
    EXPECT_EQ(check.EntryCount(), before.size());
    for (const auto& [name, content] : before) EXPECT_EQ(ReadEntry(check, name), content) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "data.000.new"));
  }
};

TEST_P(PfsFaults, FailsWithTheReasonAndKeepsTheArchive) {
  const FaultCase& c = GetParam();
  {
    PackedArchive fs(dir.path());
    ASSERT_TRUE(fs.OpenArchive());
    // An update run: one entry replaced (its old range is kept for the index on disk), one new.
    for (const auto& [name, content] : before) ASSERT_EQ(ReadEntry(fs, name), content);
    const std::string replaced = EncodedNameIn(2, 0);
    const std::string added = EncodedNameIn(2, 5);
    std::unique_ptr<ScopedFileFault> fault;
    if (c.duringStore) fault = std::make_unique<ScopedFileFault>(c.fault);
    ASSERT_EQ(Store(fs, replaced, Content(replaced, 77, 900)), !c.duringStore);
    if (c.duringStore) {
      EXPECT_EQ(StorageErrorText(fs.LastError()), c.sentence);
      fault.reset();
      ASSERT_TRUE(Store(fs, added, Content(added, 78, 100)));
      EXPECT_FALSE(fs.LastError());
      fs.CloseAll(false);  // a run that failed does not save its index
    } else {
      ASSERT_TRUE(Store(fs, added, Content(added, 78, 100)));
      ScopedFileFault saving(c.fault);
      EXPECT_FALSE(fs.CloseAll(true));
      const std::string path = c.namesIndex ? " - " + dir.path() + "/data.000.new" : "";
      EXPECT_EQ(StorageErrorText(fs.LastError()), c.sentence + path);
    }
  }
  EXPECT_TRUE(boxes.Shown().empty());
  ExpectArchiveAsBefore();
}

using platform::FileCall;
INSTANTIATE_TEST_SUITE_P(Disk, PfsFaults,
                         ::testing::Values(FaultCase{"StoreOnFullDisk",
                                                     true,
                                                     {FileCall::Write, 1, ENOSPC, true},
                                                     "No space left on device(28)",
                                                     false},
                                           FaultCase{"StoreOnFailingDisk",
                                                     true,
                                                     {FileCall::Write, 1, EIO, false},
                                                     "Input/output error(5)",
                                                     false},
                                           FaultCase{"IndexOnFullDisk",
                                                     false,
                                                     {FileCall::Write, 1, ENOSPC, true},
                                                     "No space left on device(28)",
                                                     true},
                                           FaultCase{"DataFilesCannotBeFlushed",
                                                     false,
                                                     {FileCall::Sync, 1, EIO, false},
                                                     "Input/output error(5)",
                                                     false},
                                           FaultCase{"IndexCannotBeCreated",
                                                     false,
                                                     {FileCall::Open, 1, EACCES, false},
                                                     "Permission denied(13)",
                                                     true},
                                           FaultCase{"IndexOnReadOnlyDisk",
                                                     false,
                                                     {FileCall::Open, 1, EROFS, true},
                                                     "Read-only file system(30)",
                                                     true},
                                           FaultCase{"IndexCannotBeRenamed",
                                                     false,
                                                     {FileCall::Rename, 1, EROFS, false},
                                                     "Read-only file system(30)",
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The new index is in place once renamed, but until its folder is flushed a power loss may bring
// the previous one back: a save whose folder cannot be flushed is not a save, so the stamps that
// follow it are not written.
class PfsFolderFlush : public ::testing::Test {
 protected:
  TempDir dir;
  RecordedBoxes boxes;
};

TEST_F(PfsFolderFlush, SaveWhoseFolderCannotBeFlushedFails) {
  PackedArchive fs(dir.path());
  ASSERT_TRUE(fs.OpenArchive());
  const std::string added = EncodedNameIn(2, 5);
  ASSERT_TRUE(Store(fs, added, Content(added, 78, 100)));
  {
    ScopedFileFault fault({FileCall::SyncFolder, 1, EIO, false});
    EXPECT_FALSE(fs.SaveIndex());
  }
  EXPECT_EQ(StorageErrorText(fs.LastError()), "Input/output error(5) - " + dir.path() + "/");
  EXPECT_TRUE(boxes.Shown().empty());
}

}  // namespace

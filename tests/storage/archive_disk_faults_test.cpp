// A disk that fails under the packing file system (calls failed through FaultEnv): storing an
// entry and rewriting the index fail with the platform's reason for the caller to show, and the
// archive on disk opens afterwards with every entry it had.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "platform/fault_env.h"
#include "storage/packed_archive.h"
#include "tests/storage/archive_test_support.h"

using namespace storage;

namespace {

using namespace archive_test;

struct FaultCase {
  const char* name;
  bool duringStore;  // else while the index is rewritten
  platform::FaultRule fault;
  platform::StatusKind kind;
  bool namesIndex;  // the index file's errors name "data.000.new"
};

class ArchiveDiskFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  TempDir dir;
  platform::FaultEnv env;
  std::map<std::string, std::string> before;  // entries on disk before the failing run

  void SetUp() override {
    PackedArchive fs(env, dir.path());
    ASSERT_TRUE(fs.OpenArchive().ok());
    for (int number = 1; number <= 3; ++number) {
      for (int k = 0; k < 2; ++k) {
        const std::string name = EncodedNameIn(number, k);
        before[name] = Content(name, number * 10 + k, 300 + 50 * k);
        ASSERT_TRUE(Store(fs, name, before[name]));
      }
    }
    ASSERT_TRUE(fs.CloseAll(true).ok());
  }
};

TEST_P(ArchiveDiskFaults, FailsWithTheReasonAndKeepsTheArchive) {
  const FaultCase& c = GetParam();
  {
    PackedArchive fs(env, dir.path());
    ASSERT_TRUE(fs.OpenArchive().ok());
    // An update run: one entry replaced (its old range is kept for the index on disk), one new.
    for (const auto& [name, content] : before) ASSERT_EQ(ReadEntry(fs, name), content);
    const std::string replaced = EncodedNameIn(2, 0);
    const std::string added = EncodedNameIn(2, 5);
    platform::Status failed;
    if (c.duringStore) {
      env.Add(c.fault);
      failed = StoreEntry(fs, replaced, Content(replaced, 77, 900));
      env.ClearRules();
      ASSERT_TRUE(Store(fs, added, Content(added, 78, 100)));
      fs.CloseAll(false).IgnoreError();  // a run that failed does not save its index
    } else {
      ASSERT_TRUE(Store(fs, replaced, Content(replaced, 77, 900)));
      ASSERT_TRUE(Store(fs, added, Content(added, 78, 100)));
      env.Add(c.fault);
      failed = fs.CloseAll(true);
      env.ClearRules();
    }
    EXPECT_EQ(env.Failed(c.fault.call), 1);
    EXPECT_EQ(failed.kind(), c.kind);
    EXPECT_EQ(failed.error(), c.fault.error);
    const std::string path = c.namesIndex ? dir.path() + "/data.000.new" : "";
    EXPECT_EQ(failed.subject(), path);
    // What the user reads: the system's text of the number, and the path when there is one.
    EXPECT_EQ(failed.Text(), Sentence(c.fault.error) + (path.empty() ? "" : " - " + path));
  }
  ExpectArchiveHolds(dir.path(), before);
}

using platform::EnvCall;
using platform::ErrnoError;
using platform::StatusKind;
INSTANTIATE_TEST_SUITE_P(
    Disk, ArchiveDiskFaults,
    ::testing::Values(
        FaultCase{"StoreOnFullDisk",
                  true,
                  {EnvCall::Write, "*/data.002", 1, 0, ErrnoError(test_numbers::kNoSpace)},
                  StatusKind::NoSpace,
                  false},
        FaultCase{"StoreOnFailingDisk",
                  true,
                  {EnvCall::Write, "*", 1, 1, ErrnoError(test_numbers::kIo)},
                  StatusKind::Io,
                  false},
        FaultCase{"IndexOnFullDisk",
                  false,
                  {EnvCall::Write, "*", 1, 0, ErrnoError(test_numbers::kNoSpace)},
                  StatusKind::NoSpace,
                  true},
        FaultCase{"DataFilesCannotBeFlushed",
                  false,
                  {EnvCall::Sync, "*", 1, 1, ErrnoError(test_numbers::kIo)},
                  StatusKind::Io,
                  false},
        FaultCase{"IndexCannotBeCreated",
                  false,
                  {EnvCall::Open, "*/data.000.new", 1, 1, ErrnoError(test_numbers::kAccessDenied)},
                  StatusKind::Io,
                  true},
        FaultCase{"IndexOnReadOnlyDisk",
                  false,
                  {EnvCall::Open, "*", 1, 0, ErrnoError(test_numbers::kReadOnlyDisk)},
                  StatusKind::Io,
                  true},
        FaultCase{"IndexCannotBeRenamed",
                  false,
                  {EnvCall::Rename, "*", 1, 1, ErrnoError(test_numbers::kReadOnlyDisk)},
                  StatusKind::Io,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// The new index is in place once renamed, but until its folder is flushed a power loss may bring
// the previous one back: a save whose folder cannot be flushed is not a save, so the stamps that
// follow it are not written.
class ArchiveFolderFlush : public ::testing::Test {
 protected:
  TempDir dir;
  platform::FaultEnv env;
};

TEST_F(ArchiveFolderFlush, SaveWhoseFolderCannotBeFlushedFails) {
  PackedArchive fs(env, dir.path());
  ASSERT_TRUE(fs.OpenArchive().ok());
  const std::string added = EncodedNameIn(2, 5);
  ASSERT_TRUE(Store(fs, added, Content(added, 78, 100)));
  env.Fail(platform::EnvCall::SyncFolder, test_numbers::kIo);
  const platform::Status saved = fs.SaveIndex();
  EXPECT_EQ(saved.kind(), platform::StatusKind::Io);
  EXPECT_EQ(saved.Text(),
            Sentence(platform::ErrnoError(test_numbers::kIo)) + " - " + dir.path() + "/");
}

}  // namespace

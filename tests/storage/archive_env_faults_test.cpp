// The system failing at each call the archive makes (through FaultEnv): opening or reading the
// index, mapping an entry, deleting a stale data file and flushing the folder during the
// repacking swap. Each answers the failing call's Status (kind, error number, path), and the
// archive on disk stays whole: a fresh opening reads every entry as it was.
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
using platform::EnvCall;
using platform::ErrnoError;
using platform::StatusKind;

enum class Step {
  Open,       // OpenArchive
  ReadEntry,  // OpenEntry(Read) of an entry of data.002
  Swap,       // the repacking swap after a run that succeeded
};

struct EnvFault {
  const char* name;
  Step step;
  platform::FaultRule rule;  // the pattern is matched against whole paths
  StatusKind kind;
  const char* subject;  // below the archive's folder ("" for the folder itself)
};

class ArchiveEnvFaults : public ::testing::TestWithParam<EnvFault> {
 protected:
  TempDir dir;
  platform::FaultEnv env;
  std::map<std::string, std::string> entries;

  void SetUp() override {
    PackedArchive fs(platform::Env::Default(), dir.path());
    ASSERT_TRUE(fs.OpenArchive().ok());
    for (int number = 1; number <= 3; ++number) {
      for (int k = 0; k < 2; ++k) {
        const std::string name = EncodedNameIn(number, k);
        entries[name] = Content(name, number * 10 + k, 200 + 70 * k);
        ASSERT_TRUE(Store(fs, name, entries[name]));
      }
    }
    ASSERT_TRUE(fs.CloseAll(true).ok());
  }

  // The failure the step answers, with the rule added just before the call that must fail.
  platform::Status Run(const EnvFault& c) {
    auto fs = std::make_unique<PackedArchive>(env, dir.path());
    if (c.step == Step::Open) {
      env.Add(c.rule);
      return fs->OpenArchive();
    }
    EXPECT_TRUE(fs->OpenArchive().ok());
    if (c.step == Step::ReadEntry) {
      env.Add(c.rule);
      std::unique_ptr<PackedFile> file;
      platform::Status opened = fs->OpenEntry(EncodedNameIn(2, 1), OpenMode::Read, file);
      EXPECT_EQ(file == nullptr, !opened.ok());
      return opened;
    }
    // A stale ".old" a crash left beside the archive: the swap deletes it before it starts.
    Spill(DataPath(dir.path(), 3, ".old"), "stale");
    SilentHost host;
    EXPECT_TRUE(RunRepacking(host, *fs, false));
    env.Add(c.rule);
    std::vector<platform::Status> reported;
    EXPECT_FALSE(FinishRepacking(
        fs, true, nullptr, [&](const platform::Status& failure) { reported.push_back(failure); }));
    EXPECT_EQ(reported.size(), 1u);
    return reported.empty() ? platform::Status::Ok() : reported.front();
  }
};

TEST_P(ArchiveEnvFaults, AnswerTheFailingCallAndKeepTheArchive) {
  const EnvFault& c = GetParam();
  const platform::Status failed = Run(c);
  EXPECT_EQ(env.Failed(c.rule.call), 1);
  EXPECT_EQ(failed.kind(), c.kind);
  EXPECT_EQ(failed.error(), c.rule.error);
  EXPECT_EQ(failed.subject(), dir.path() + "/" + c.subject);
  env.ClearRules();
  ExpectArchiveHolds(dir.path(), entries);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ArchiveEnvFaults,
    ::testing::Values(
        EnvFault{"IndexCannotBeOpened",
                 Step::Open,
                 {EnvCall::Open, "*/data.000", 1, 1, ErrnoError(test_numbers::kAccessDenied)},
                 StatusKind::Io,
                 "data.000"},
        EnvFault{"IndexCannotBeRead",
                 Step::Open,
                 {EnvCall::Read, "*/data.000", 1, 1, ErrnoError(test_numbers::kIo)},
                 StatusKind::Io,
                 "data.000"},
        EnvFault{"EntryCannotBeMapped",
                 Step::ReadEntry,
                 {EnvCall::MapView, "*/data.002", 1, 1, ErrnoError(ENOMEM)},
                 StatusKind::Io,
                 "data.002"},
        EnvFault{"StaleDataFileCannotBeDeleted",
                 Step::Swap,
                 {EnvCall::Delete, "*/data.003.old", 1, 1, ErrnoError(test_numbers::kAccessDenied)},
                 StatusKind::Io,
                 "data.003.old"},
        EnvFault{"FolderCannotBeFlushedBeforeTheCommitPoint",
                 Step::Swap,
                 {EnvCall::SyncFolder, "*", 1, 1, ErrnoError(test_numbers::kIo)},
                 StatusKind::Io,
                 ""},
        EnvFault{"FolderCannotBeFlushedAfterTheCommitPoint",
                 Step::Swap,
                 {EnvCall::SyncFolder, "*", 2, 1, ErrnoError(test_numbers::kIo)},
                 StatusKind::Io,
                 ""},
        EnvFault{"FolderCannotBeFlushedAfterTheDataFiles",
                 Step::Swap,
                 {EnvCall::SyncFolder, "*", 3, 1, ErrnoError(test_numbers::kIo)},
                 StatusKind::Io,
                 ""},
        EnvFault{"DiskFullWhileTheIndexIsSwapped",
                 Step::Swap,
                 {EnvCall::Rename, "*/data.000.new", 1, 1, ErrnoError(test_numbers::kNoSpace)},
                 StatusKind::NoSpace,
                 "data.000.new"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder that cannot be made leaves the archive where it was.
TEST(ArchiveEnvFolders, RootThatCannotBeCreatedIsRefused) {
  TempDir dir;
  platform::FaultEnv env;
  PackedArchive fs(env, dir.path());
  env.Fail(EnvCall::CreateFolder, test_numbers::kAccessDenied, "*/nested");
  EXPECT_FALSE(fs.MakeRoot(dir / "nested"));
  EXPECT_EQ(env.Failed(EnvCall::CreateFolder), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "nested"));
}

}  // namespace

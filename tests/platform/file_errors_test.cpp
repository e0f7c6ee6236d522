// Errors captured where a file call fails, and the fault seam tests use to make calls fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/file_copy.h"
#include "platform/files.h"
#include "tests/platform/system_numbers.h"
#include "tests/support/process_guards.h"
#include "tests/support/temp_folder.h"

using test_support::ScopedFileFault;
using test_support::TempDir;

using namespace platform;

namespace {

TEST(FileErrors, TheReasonIsKeptFromTheFailingCallWhateverRunsAfterIt) {
  TempDir dir;
  File missing;
  ASSERT_FALSE(missing.Open(dir / "absent", File::Mode::Read));
  // Calls that succeed, and errno changed by anything else, leave both records alone.
  ASSERT_TRUE(WriteFile(dir / "present", "x"));
  errno = EAGAIN;
  EXPECT_EQ(missing.LastError(), ErrnoError(test_numbers::kFileNotFound));
  EXPECT_EQ(LastFileError(), ErrnoError(test_numbers::kFileNotFound));

  EXPECT_FALSE(RenameFile(dir / "absent", dir / "other"));
  EXPECT_FALSE(DeleteFile(dir.path()));  // a folder is not deleted as a file
  EXPECT_EQ(LastFileError(), ErrnoError(test_numbers::kIsAFolder));

  // A real full device: the write fails with ENOSPC, recorded on the file.
  File full;
  if (full.Open("/dev/full", File::Mode::ReadWrite)) {
    EXPECT_EQ(full.Write("abc", 3), -1);
    errno = 0;
    EXPECT_EQ(full.LastError(), ErrnoError(test_numbers::kNoSpace));
  }
}

TEST(FileErrors, TheRecordIsPerThread) {
  TempDir dir;
  ASSERT_FALSE(RenameFile(dir / "absent", dir / "b"));
  std::thread other([&] {
    File file;
    file.Open(dir.path(), File::Mode::ReadWrite);  // a folder: EISDIR on that thread
  });
  other.join();
  EXPECT_EQ(LastFileError(), ErrnoError(test_numbers::kFileNotFound));
}

struct SeamCase {
  const char* name;
  FileCall call;
  int error;
  bool sticky;
};

class FileFaultSeam : public ::testing::TestWithParam<SeamCase> {};

TEST_P(FileFaultSeam, TheNthCallFailsWithTheChosenErrorAndLeavesNoTrace) {
  const SeamCase& c = GetParam();
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  ASSERT_TRUE(WriteFile(a, "0123456789"));
  File source;
  ASSERT_TRUE(source.Open(a, File::Mode::Read));

  // One attempt of the call kind; answers whether it succeeded and checks that a failure
  // changed nothing on the disk.
  int attempt = 0;
  auto once = [&]() -> bool {
    ++attempt;
    const std::string target = dir / ("t" + std::to_string(attempt));
    File file;
    switch (c.call) {
      case FileCall::Open:
        if (file.Open(target, File::Mode::Create)) return true;
        EXPECT_FALSE(FileExists(target));
        EXPECT_EQ(file.LastError(), ErrnoError(c.error));
        return false;
      case FileCall::Write: {
        EXPECT_TRUE(file.Open(target, File::Mode::Create));
        // Alternate the two ways of writing: the buffer and the in-kernel copy.
        const bool ok =
            attempt % 2 ? file.Write("abc", 3) == 3 : CopyRange(source, 0, file, 4) == 4;
        if (ok) return true;
        EXPECT_EQ(FileSize(target), 0);
        if (attempt % 2) {
          EXPECT_EQ(file.LastError(), ErrnoError(c.error));
        }
        return false;
      }
      case FileCall::Sync:
        EXPECT_TRUE(file.Open(target, File::Mode::Create));
        if (file.Sync()) return true;
        EXPECT_EQ(file.LastError(), ErrnoError(c.error));
        return false;
      case FileCall::Rename:
        EXPECT_TRUE(WriteFile(target, "r"));
        if (RenameFile(target, b)) return true;
        EXPECT_TRUE(FileExists(target));
        return false;
      case FileCall::SyncFolder:
        if (SyncDirectory(dir.path())) return true;
        return false;
    }
    return false;
  };

  ScopedFileFault fault({c.call, 2, c.error, c.sticky});
  EXPECT_TRUE(once());
  errno = 0;
  EXPECT_FALSE(once());
  EXPECT_EQ(LastFileError(), ErrnoError(c.error));
  EXPECT_EQ(once(), !c.sticky);
  EXPECT_EQ(FileCallCount(c.call), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FileFaultSeam,
    ::testing::Values(SeamCase{"OpenReadOnlyDisk", FileCall::Open, EROFS, false},
                      SeamCase{"OpenDenied", FileCall::Open, EACCES, true},
                      SeamCase{"WriteFullDisk", FileCall::Write, ENOSPC, true},
                      SeamCase{"WriteIoError", FileCall::Write, EIO, false},
                      SeamCase{"SyncIoError", FileCall::Sync, EIO, false},
                      SeamCase{"SyncFullDisk", FileCall::Sync, ENOSPC, true},
                      SeamCase{"RenameReadOnlyDisk", FileCall::Rename, EROFS, false},
                      SeamCase{"RenameDenied", FileCall::Rename, EACCES, true},
                      SeamCase{"FolderSyncIoError", FileCall::SyncFolder, EIO, false},
                      SeamCase{"FolderSyncReadOnly", FileCall::SyncFolder, EROFS, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileFaultSeamOff, DisarmedCallsGoAhead) {
  TempDir dir;
  { ScopedFileFault fault({FileCall::Write, 1, ENOSPC, true}); }
  EXPECT_TRUE(WriteFile(dir / "a", "abc", true));
  EXPECT_TRUE(RenameFile(dir / "a", dir / "b"));
}

}  // namespace

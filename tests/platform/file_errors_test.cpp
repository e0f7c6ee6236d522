// Errors captured where a file call fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/files.h"
#include "tests/platform/system_numbers.h"
#include "tests/support/temp_folder.h"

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

}  // namespace

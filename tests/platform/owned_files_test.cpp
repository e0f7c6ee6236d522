// Lock files, owner-only files and folder listings: what each gives back when it fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/files.h"
#include "platform/owned_files.h"
#include "tests/platform/system_numbers.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::ErrnoError;
using platform::SystemError;

// Fixture giving each test a fresh temporary folder. At builds paths inside it by joining with
// '/'.
class OwnedFiles : public ::testing::Test {
 protected:
  // An empty path means the folder could not be made. Stopping here keeps At from producing root
  // paths such as "/app.lock".
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string At(const std::string& name) const { return dir_.path() + "/" + name; }
  test_support::TempDir dir_;
};

TEST_F(OwnedFiles, LockTellsAnotherHolderFromAFailure) {
  platform::FileLock first;
  // busy starts true so the check below proves a successful TryLock writes false into it.
  bool busy = true;
  SystemError error;
  ASSERT_TRUE(first.TryLock(At("app.lock"), busy, error));
  EXPECT_FALSE(busy);

  // Only a lock that exists but belongs to someone else sets busy. Every other failure reports
  // busy false and carries the system number in error.
  const struct {
    const char* name;
    std::string path;
    bool busy;
    int errnoValue;
  } cases[] = {
      {"held by another", At("app.lock"), true, test_numbers::kLockHeld},
#ifndef _WIN32  // a named mutex has no file that could be missing or a folder
      {"folder missing", At("missing/app.lock"), false, ENOENT},
      {"path is a folder", dir_.path(), false, EISDIR},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileLock second;
    // Reset on each pass so a number left by the previous case cannot satisfy the check.
    error = SystemError{};
    EXPECT_FALSE(second.TryLock(c.path, busy, error));
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(busy, c.busy);
    EXPECT_EQ(error, ErrnoError(c.errnoValue));
  }
  // Once the first holder releases, a new FileLock on the same path succeeds. The failed attempts
  // above left nothing behind that blocks it.
  first.Release();
  platform::FileLock third;
  EXPECT_TRUE(third.TryLock(At("app.lock"), busy, error));
}

TEST_F(OwnedFiles, OwnerOnlyFileIsNewAndPrivate) {
  std::FILE* file = nullptr;
  SystemError error;
  ASSERT_TRUE(platform::CreateOwnerOnlyFile(At("key.pem"), file, error));
  ASSERT_NE(file, nullptr);
  EXPECT_GE(std::fputs("secret", file), 0);
  EXPECT_EQ(std::fclose(file), 0);

  const struct {
    const char* name;
    std::string path;
    int errnoValue;
  } cases[] = {{"exists", At("key.pem"), test_numbers::kFileExists},
               {"folder missing", At("no/key.pem"), test_numbers::kPathNotFound}};
  // Creating must refuse an existing file rather than truncate it. file still holds the closed
  // pointer from above, so expecting nullptr shows a failure writes null into it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(platform::CreateOwnerOnlyFile(c.path, file, error));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(error, ErrnoError(c.errnoValue));
  }
  std::string content;
  ASSERT_TRUE(platform::ReadFile(At("key.pem"), content));
  EXPECT_EQ(content, "secret");  // the existing file was not touched
}

TEST_F(OwnedFiles, OwnerOnlyFileHasNoRightsForOthers) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files carry an ACL inherited from their folder, not mode bits";
#endif
  std::FILE* file = nullptr;
  SystemError error;
  ASSERT_TRUE(platform::CreateOwnerOnlyFile(At("key.pem"), file, error));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fclose(file), 0);
  // Masking with perms::all drops the set-id and sticky bits, so only the nine rights bits are
  // compared: exactly owner read and write.
  EXPECT_EQ(fs::status(At("key.pem")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The link points at sub, but it is listed as a Link and not descended. So no "link/a.txt" or
// "link/deeper" appears, and names are relative with '/'.
TEST_F(OwnedFiles, FolderTreeListsKindsWithoutFollowingLinks) {
  fs::create_directories(At("root/sub/deeper"));
  ASSERT_TRUE(platform::WriteFile(At("root/sub/a.txt"), "a"));
  std::error_code linkError;
  // The error_code overload reports a failure here instead of throwing.
  fs::create_directory_symlink(At("root/sub"), At("root/link"), linkError);
#ifdef _WIN32
  if (linkError) GTEST_SKIP() << "this Windows cannot make folder links: " << linkError.message();
#endif
  ASSERT_FALSE(linkError) << linkError.message();
  std::vector<platform::TreeEntry> entries;
  SystemError error;
  std::string where;
  ASSERT_TRUE(platform::ListFolderTree(At("root"), entries, error, where)) << where;
  // Collected into a map so the order the listing returns entries in does not matter.
  std::map<std::string, platform::TreeEntry::Kind> kinds;
  for (const auto& e : entries) kinds[e.relativeName] = e.kind;
  using Kind = platform::TreeEntry::Kind;
  EXPECT_EQ(kinds, (std::map<std::string, Kind>{{"link", Kind::Link},
                                                {"sub", Kind::Folder},
                                                {"sub/a.txt", Kind::File},
                                                {"sub/deeper", Kind::Folder}}));

  // A failure also reports in where the path that failed.
  EXPECT_FALSE(platform::ListFolderTree(At("missing"), entries, error, where));
  EXPECT_EQ(error, ErrnoError(test_numbers::kPathNotFound));
  EXPECT_EQ(where, At("missing"));
  // A file given as the root fails with the not-a-folder number.
  EXPECT_FALSE(platform::ListFolderTree(At("root/sub/a.txt"), entries, error, where));
  EXPECT_EQ(error, ErrnoError(test_numbers::kNotAFolder));
}

}  // namespace

/*
 * Runs the platform file helpers against a real temporary folder per test and checks the results
 * on disk. Whole-file helpers, renames and deletes report failure through their return values and
 * the last-error number. The File handle gives byte counts, with -1 on failure and 0 at end of
 * file. MappedView is checked for ranges that start off page boundaries or run past the end, and
 * for outliving the File it was made from.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/mapped_view.h"
#include "tests/platform/system_numbers.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

using namespace platform;

TEST(Files, WriteReadRenameDelete) {
  TempDir dir;
  std::string a = dir / "a.bin", b = dir / "b.bin";
  // Built with an explicit length so the zero byte in the middle is kept and the round trip is
  // checked for binary content.
  std::string data("x\0y", 3);
  ASSERT_TRUE(WriteFile(a, data, true));
  EXPECT_EQ(FileSize(a), 3);
  std::string back;
  ASSERT_TRUE(ReadFile(a, back));
  EXPECT_EQ(back, data);

  ASSERT_TRUE(WriteFile(b, "old"));
  ASSERT_TRUE(RenameFile(a, b));  // replaces the existing target
  EXPECT_FALSE(FileExists(a));
  ASSERT_TRUE(ReadFile(b, back));
  EXPECT_EQ(back, data);

  EXPECT_TRUE(DeleteFile(b));
  // A second delete of the same name fails; the file-not-found number, a FileSize of -1 and a
  // failing ReadFile all report the absence.
  EXPECT_FALSE(DeleteFile(b));
  EXPECT_EQ(LastError(), test_numbers::kFileNotFound);
  EXPECT_EQ(FileSize(b), -1);
  EXPECT_FALSE(ReadFile(b, back));
}

// A file still open somewhere (the swap deletes replaced archive files that a reader may hold)
// loses its name at once: the name can be used again, and the holder still reads the old bytes.
TEST(Files, DeletingAnOpenFileFreesItsNameAtOnce) {
  TempDir dir;
  const std::string path = dir / "held.bin";
  ASSERT_TRUE(WriteFile(path, "old bytes"));
  File held;
  ASSERT_TRUE(held.Open(path, File::Mode::Read));
  ASSERT_TRUE(DeleteFile(path));
  EXPECT_FALSE(FileExists(path));
  ASSERT_TRUE(WriteFile(path, "new"));
  std::string back;
  ASSERT_TRUE(ReadFile(path, back));
  EXPECT_EQ(back, "new");
  char bytes[9] = {};
  EXPECT_EQ(held.ReadAt(0, bytes, sizeof bytes), 9);
  EXPECT_EQ(std::string(bytes, sizeof bytes), "old bytes");
  held.Close();
  // Once closed, the deleted file leaves nothing behind in the folder.
  EXPECT_EQ(ListFiles(dir.path(), "*"), std::vector<std::string>{"held.bin"});
}

TEST(Files, ClearAttributesMakesReadOnlyFileWritable) {
  TempDir dir;
  std::string f = dir / "ro.txt";
  ASSERT_TRUE(WriteFile(f, "1"));
  namespace fs = std::filesystem;
  // Only read bits are set, so the owner-write check below starts from none.
  fs::permissions(f, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(fs::status(f).permissions() & fs::perms::owner_write, fs::perms::none);
  ASSERT_TRUE(ClearAttributes(f));
  EXPECT_NE(fs::status(f).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST(Files, CreateDirectoriesMakesParentsAndFailsOverAFile) {
  TempDir dir;
  EXPECT_TRUE(CreateDirectories(dir / "a/b/c/"));
  EXPECT_TRUE(IsDirectory(dir / "a/b/c"));
  EXPECT_TRUE(CreateDirectories(dir / "a/b"));  // existing is fine
  ASSERT_TRUE(WriteFile(dir / "file", ""));
  EXPECT_FALSE(CreateDirectories(dir / "file/sub"));
  EXPECT_FALSE(RemoveDirectory(dir / "a/b"));  // not empty
  EXPECT_TRUE(RemoveDirectory(dir / "a/b/c"));
  EXPECT_FALSE(IsDirectory(dir / "a/b/c"));
  EXPECT_EQ(DirectoryOf("a/b/c.txt"), "a/b");
  EXPECT_EQ(DirectoryOf("c.txt"), ".");
  EXPECT_EQ(DirectoryOf("/c.txt"), "/");
}

TEST(Files, ListFilesMatchesWildcardsWithoutCase) {
  TempDir dir;
  for (const char* name : {"data.001", "DATA.002", "data.000.old", "readme.txt", "d"})
    ASSERT_TRUE(WriteFile(dir / name, ""));
  // The folder data.dir would match several patterns but is never listed. Results come sorted by
  // byte value, so uppercase DATA.002 precedes the lowercase names.
  ASSERT_TRUE(CreateDirectories(dir / "data.dir"));
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  } cases[] = {
      {"data.00?", {"DATA.002", "data.001"}},
      {"*.old", {"data.000.old"}},
      {"*", {"DATA.002", "d", "data.000.old", "data.001", "readme.txt"}},
      {"d*a*.*", {"DATA.002", "data.000.old", "data.001"}},
      {"x*", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ListFiles(dir.path(), c.pattern), c.expected) << c.pattern;
  EXPECT_TRUE(ListFiles(dir / "missing", "*").empty());
}

TEST(Files, FileHandleReadWriteSeekTruncate) {
  TempDir dir;
  File f;
  EXPECT_FALSE(f.Open(dir / "none", File::Mode::Read));
  EXPECT_EQ(f.Read(nullptr, 1), -1);
  ASSERT_TRUE(f.Open(dir / "f", File::Mode::Create));
  EXPECT_EQ(f.Write("hello world", 11), 11);
  EXPECT_EQ(f.Tell(), 11);
  // Five bytes back from the end of the 11-byte file is position 6, the start of "world".
  EXPECT_EQ(f.Seek(-5, platform::SeekOrigin::End), 6);
  char buf[16] = {};
  EXPECT_EQ(f.Read(buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(f.Read(buf, sizeof buf), 0);  // end of file
  EXPECT_EQ(f.WriteAt(0, "J", 1), 1);
  EXPECT_EQ(f.ReadAt(0, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "Jello");
  EXPECT_TRUE(f.Truncate(4));
  EXPECT_EQ(f.Size(), 4);
  EXPECT_TRUE(f.Sync());
  File moved = std::move(f);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_FALSE(File().Open(dir.path(), File::Mode::Read));  // a folder is no file
}

TEST(MappedView, MapsUnalignedOffsetsAndRefusesRangesPastTheEnd) {
  TempDir dir;
  // Three pages plus 17 bytes makes ranges cross page ends. Filling with i*7 keeps neighbouring
  // bytes different, so a misplaced view shows up in the comparison.
  std::string content(3 * PageSize() + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteFile(dir / "m", content));
  File f;
  ASSERT_TRUE(f.Open(dir / "m", File::Mode::Read));

  // An empty range at exactly the end maps, while a range reaching one byte past it or starting
  // past it does not. The all-ones offset, whose sum with the length would overflow, is refused.
  struct Case {
    uint64_t offset;
    size_t length;
    bool ok;
  } cases[] = {
      {0, content.size(), true}, {PageSize() + 5, 100, true},    {content.size() - 1, 1, true},
      {content.size(), 0, true}, {content.size() - 1, 2, false}, {content.size() + 1, 0, false},
      {~uint64_t{0}, 1, false},
  };
  for (const Case& c : cases) {
    MappedView view;
    ASSERT_EQ(view.Map(f, c.offset, c.length), c.ok) << c.offset << "+" << c.length;
    // Zero-length views are not compared, since they have no bytes to check.
    if (c.ok && c.length) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()),
                content.substr(c.offset, c.length));
    }
  }
  File closed;
  MappedView view;
  EXPECT_FALSE(view.Map(closed, 0, 1));
}

// The File closes when the inner block ends, and the view still reads offsets 2 to 4.
TEST(MappedView, StaysValidAfterTheFileIsClosed) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "m", "abcdef"));
  MappedView view;
  {
    File f;
    ASSERT_TRUE(f.Open(dir / "m", File::Mode::Read));
    ASSERT_TRUE(view.Map(f, 2, 3));
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), 3), "cde");
}

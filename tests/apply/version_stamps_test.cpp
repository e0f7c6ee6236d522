#include "apply/version_stamps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "apply/file_replace.h"
#include "apply/game_path.h"
#include "platform/system_error.h"
#include "tests/apply/apply_fixture.h"
#include "tests/platform/system_numbers.h"

using namespace apply;

namespace {

using VersionStamps = WorkingDirTest;

TEST_F(VersionStamps, WriteThenReadRoundTripsAndLeavesNoSiblings) {
  for (int32_t version : {0, 1, 12, 0x01020304, INT32_MAX}) {
    ASSERT_TRUE(WriteVersionStamp(env_, kMainVersionStamp, version).ok()) << version;
    EXPECT_EQ(ReadVersionStamp(env_, kMainVersionStamp), version);
    EXPECT_EQ(Read(kMainVersionStamp).size(), 4u);
  }
  EXPECT_EQ(Read(kMainVersionStamp), std::string("\xff\xff\xff\x7f", 4));  // little-endian
  EXPECT_EQ(AllFiles(), std::vector<std::string>{"data.00A"});
}

TEST_F(VersionStamps, NegativeVersionWritesNothing) {
  ASSERT_TRUE(WriteVersionStamp(env_, kLocalVersionStamp, 7).ok());
  for (int32_t version : {-1, INT32_MIN}) {
    const platform::Status refused = WriteVersionStamp(env_, kLocalVersionStamp, version);
    EXPECT_EQ(refused.kind(), platform::StatusKind::Refused);
    EXPECT_FALSE(refused.HasErrorNumber());  // nothing of the system to show
  }
  EXPECT_EQ(ReadVersionStamp(env_, kLocalVersionStamp), 7);
}

TEST_F(VersionStamps, ReadingOddFiles) {
  struct Case {
    const char* content;  // nullptr: no file
    size_t size;
    int32_t expected;
    bool reported;
  } cases[] = {
      {nullptr, 0, 0, false},
      {"\x05\x00\x00\x00", 4, 5, false},
      {"\xfe\xff\xff\xff", 4, -2, false},
      {"\x05\x00\x00\x00\x09", 5, 5, false},  // bytes behind the value are ignored
      {"\x05\x00", 2, 0, true},               // too short: reported as a read fault
      {"", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove(kLauncherVersionStamp);
    if (c.content) Write(kLauncherVersionStamp, std::string(c.content, c.size));
    platform::Status failure;
    EXPECT_EQ(ReadVersionStamp(env_, kLauncherVersionStamp, &failure), c.expected);
    EXPECT_EQ(!failure.ok(), c.reported);
    if (c.reported) {
      EXPECT_EQ(Told(failure),
                platform::SystemErrorText(platform::kErrorReadFault) + "(30) - data.00B");
    }
  }
}

TEST_F(VersionStamps, StaleSiblingsAreReplaced) {
  Write("data.00A", std::string("\x01\x00\x00\x00", 4));
  Write("data.00A.new", "leftover");
  Write("data.00A.old", "leftover");
  ASSERT_TRUE(WriteVersionStamp(env_, "data.00A", 3).ok());
  EXPECT_EQ(ReadVersionStamp(env_, "data.00A"), 3);
  EXPECT_EQ(AllFiles(), std::vector<std::string>{"data.00A"});
}

TEST_F(VersionStamps, UnwritableNewFileKeepsTheOldStampQuietly) {
  ASSERT_TRUE(WriteVersionStamp(env_, "data.00A", 4).ok());
  std::filesystem::create_directories("data.00A.new/blocker");  // the ".new" file cannot be created
  const platform::Status failure = WriteVersionStamp(env_, "data.00A", 5);
  EXPECT_FALSE(failure.ok());
  EXPECT_TRUE(IsQuietStampFailure(failure)) << failure.Text();
  EXPECT_EQ(ReadVersionStamp(env_, "data.00A"), 4);
}

using FileReplacement = WorkingDirTest;

TEST_F(FileReplacement, ReplacesThroughSiblings) {
  struct Case {
    const char* before;  // nullptr: no file yet
    bool staleSiblings;
    bool readOnly;  // the file and its siblings: their attributes are reset first
  } cases[] = {{nullptr, false, false},
               {"old content", false, false},
               {"old content", true, false},
               {"old content", true, true}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ + "/game");
    std::filesystem::create_directories(dir_ + "/game");
    if (c.before) Write("game/x.dll", c.before);
    if (c.staleSiblings) {
      Write("game/x.dll.new", "stale new");
      Write("game/x.dll.old", "stale old");
    }
    if (c.readOnly) {
      for (const char* file : {"game/x.dll", "game/x.dll.new", "game/x.dll.old"})
        ASSERT_EQ(chmod(file, 0444), 0) << file;
    }
    ASSERT_TRUE(ReplaceThroughSibling(env_, "game/x.dll", "new content").ok());
    EXPECT_EQ(Read("game/x.dll"), "new content");
    EXPECT_EQ(AllFiles(), std::vector<std::string>{"game/x.dll"});
    ASSERT_EQ(chmod("game/x.dll", 0644), 0);
  }
}

TEST_F(FileReplacement, KeepsThePermissionBitsOfTheReplacedFile) {
  // The launcher replacing its own executable must stay runnable; a private file stays private.
  // Set-user and set-group bits of the old file are not carried over. Windows has one such bit,
  // read-only: a read-only file is still replaced (its attributes are reset first) and the new
  // one is read-only again.
  struct Case {
    int before;
    int after;
  } cases[] = {
#ifdef _WIN32
      {0666, 0666},
      {0444, 0444},
#else
      {0755, 0755}, {0700, 0700}, {0640, 0640}, {0600, 0600}, {0444, 0444}, {04755, 0755},
#endif
  };
  for (const auto& c : cases) {
    Write("launcher", "old program");
    ASSERT_EQ(chmod("launcher", static_cast<mode_t>(c.before)), 0);
    ASSERT_TRUE(ReplaceThroughSibling(env_, "launcher", "new program").ok())
        << std::oct << c.before;
    EXPECT_EQ(Read("launcher"), "new program");
    struct stat st;
    ASSERT_EQ(stat("launcher", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.after)) << std::oct << c.before;
    ASSERT_EQ(chmod("launcher", 0644), 0);
    std::filesystem::remove("launcher");
  }
  // Without a file to replace, the new one is an ordinary file: not executable.
  ASSERT_TRUE(ReplaceThroughSibling(env_, "fresh", "content").ok());
  struct stat st;
  ASSERT_EQ(stat("fresh", &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(FileReplacement, FailedWriteKeepsTheOldFileAndReportsTheNewPath) {
  Write("x.dll", "old content");
  std::filesystem::create_directories("x.dll.new/blocker");
  const platform::Status failure = ReplaceThroughSibling(env_, "x.dll", "new content");
  EXPECT_EQ(Read("x.dll"), "old content");
  // The reason the new file could not be written: a folder is in its place.
  EXPECT_EQ(Told(failure), config::ComposeSystemErrorText(
                               platform::ErrnoError(test_numbers::kIsAFolder), "x.dll.new"));
}

TEST_F(FileReplacement, FailedFinalRenameReportsAndLeavesTargetAlone) {
  // A non-empty folder in the target's place: no file can be renamed over it.
  std::filesystem::create_directories("x.dll/inside");
  const platform::Status failure = ReplaceThroughSibling(env_, "x.dll", "new content");
  EXPECT_TRUE(std::filesystem::is_directory("x.dll/inside"));
  EXPECT_FALSE(std::filesystem::exists("x.dll.new"));
  EXPECT_FALSE(failure.ok());
  EXPECT_EQ(failure.subject(), "x.dll.new");
}

TEST_F(FileReplacement, ReplaceFileMovesOrDeletes) {
  Write("dest", "dest");
  Write("src", "src");
  EXPECT_TRUE(ReplaceFile(env_, "dest", "src").ok());
  EXPECT_EQ(Read("dest"), "src");
  EXPECT_FALSE(std::filesystem::exists("src"));
  // Without a source the destination goes away and the answer is false.
  EXPECT_FALSE(ReplaceFile(env_, "dest", "src").ok());
  EXPECT_FALSE(std::filesystem::exists("dest"));
}

TEST_F(FileReplacement, MakeDirectories) {
  EXPECT_TRUE(MakeDirectories(env_, "").ok());
  EXPECT_TRUE(MakeDirectories(env_, "a/b/c/").ok());
  EXPECT_TRUE(std::filesystem::is_directory("a/b/c"));
  EXPECT_TRUE(MakeDirectories(env_, "a/b").ok());  // already there
  Write("file", "x");
  EXPECT_FALSE(MakeDirectories(env_, "file/sub").ok());
}

using GamePathSetting = WorkingDirTest;

TEST_F(GamePathSetting, ReadsTheMachineSetting) {
  struct Case {
    const char* content;  // nullptr: no settings file
    bool found;
    const char* gamePath;
  } cases[] = {
      {nullptr, false, "./"},
      {"Other=1\n", false, "./"},
      {"GamePath=D:\\Games\\X\n", true, "D:/Games/X"},  // no separator is appended
      {"# comment\ngamepath=/opt/virelda/\n", true, "/opt/virelda/"},
      {"GamePath=\n", true, "./"},  // an empty value would make every path absolute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    std::filesystem::remove("virelda.conf");
    if (c.content) Write("virelda.conf", c.content);
    char buffer[kGamePathBufferSize];
    EXPECT_EQ(ReadGamePath(buffer, Path("virelda.conf")), c.found);
    EXPECT_EQ(LoadGamePath(Path("virelda.conf")), c.gamePath);
  }
}

TEST_F(GamePathSetting, ValueMustFitItsBuffer) {
  const std::string fits(kGamePathBufferSize - 1, 'a');
  Write("virelda.conf", "GamePath=" + fits + "\n");
  char buffer[kGamePathBufferSize];
  EXPECT_TRUE(ReadGamePath(buffer, Path("virelda.conf")));
  EXPECT_EQ(std::string(buffer), fits);

  Write("virelda.conf", "GamePath=" + fits + "b\n");
  EXPECT_FALSE(ReadGamePath(buffer, Path("virelda.conf")));
  EXPECT_EQ(std::string(buffer, kGamePathBufferSize), std::string(kGamePathBufferSize, '\0'));
  EXPECT_EQ(LoadGamePath(Path("virelda.conf")), "./");
}

TEST(GamePathJoin, PutsOneSeparatorBetween) {
  EXPECT_EQ(JoinGamePath("./", "Resource/"), "./Resource/");
  EXPECT_EQ(JoinGamePath("D:/Games/X", "Resource/"), "D:/Games/X/Resource/");
  EXPECT_EQ(JoinGamePath("/opt/g/", "x.dll"), "/opt/g/x.dll");
  EXPECT_EQ(JoinGamePath("", "x.dll"), "./x.dll");
  SetGamePath("");
  EXPECT_EQ(GamePath(), "./");
  SetGamePath("/opt/g");
  EXPECT_EQ(GamePath(), "/opt/g");
  SetGamePath("./");
}

}  // namespace

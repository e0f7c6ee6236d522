// The fault wrapper: which calls a rule fails, what a failed call leaves behind, and the clock.
#include "platform/fault_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "tests/platform/system_numbers.h"
#include "tests/support/temp_folder.h"

namespace {

using platform::EnvCall;
using platform::FaultEnv;
using platform::File;
using platform::Status;

// Per these cases, "*" matches any run including none and "?" exactly one character. The pattern
// must reach the subject's end, so "*.part" refuses "x.partz" and an empty pattern refuses "x".
TEST(FaultEnv, PatternsMatchTheWholeSubject) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  } cases[] = {
      {"*", "", true},
      {"*", "/a/b", true},
      {"*.part", "/g/x.part", true},
      {"*.part", "/g/x.partz", false},
      {"/g/?", "/g/x", true},
      {"/g/?", "/g/xy", false},
      {"*data.00?", "/g/data.001", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"127.0.0.1:*", "127.0.0.1:8080", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::SubjectMatches(c.pattern, c.subject), c.matches)
        << c.pattern << " vs " << c.subject;
  }
}

TEST(FaultEnv, EachCallFailsByNameAndDoesNothing) {
  test_support::TempDir dir;
  const std::string a = dir.Write("a.bin", "abc");
  const std::string b = dir / "b.bin";
  // Each case pairs a call kind with an action that triggers it and a check that the failed action
  // left the folder as it was.
  struct Case {
    EnvCall call;
    std::function<Status(FaultEnv&)> run;
    std::function<void()> unchanged;
  } cases[] = {
      {EnvCall::Rename, [&](FaultEnv& e) { return e.Rename(a, b); },
       [&] {
         EXPECT_TRUE(platform::FileExists(a));
         EXPECT_FALSE(platform::FileExists(b));
       }},
      {EnvCall::Delete, [&](FaultEnv& e) { return e.Remove(a); },
       [&] { EXPECT_TRUE(platform::FileExists(a)); }},
      {EnvCall::CreateFolder, [&](FaultEnv& e) { return e.CreateFolders(dir / "x/y"); },
       [&] { EXPECT_FALSE(platform::FileExists(dir / "x")); }},
      {EnvCall::Open, [&](FaultEnv& e) { return e.WriteWholeFile(b, "zz"); },
       [&] { EXPECT_FALSE(platform::FileExists(b)); }},
      {EnvCall::SyncFolder, [&](FaultEnv& e) { return e.SyncFolder(dir.path()); }, [] {}},
      {EnvCall::List,
       [&](FaultEnv& e) {
         std::vector<std::string> names;
         return e.ListFiles(dir.path(), "*", names);
       },
       [] {}},
      {EnvCall::FreeSpace,
       [&](FaultEnv& e) {
         uint64_t bytes = 0;
         return e.FreeSpace(dir.path(), bytes);
       },
       [] {}},
  };
  for (const Case& c : cases) {
    // The state is rebuilt before every case because the retry at the end of the previous case
    // really runs. After the rename case a.bin has moved to b.bin, and the folder and write cases
    // leave x/y and b.bin behind.
    std::filesystem::remove_all(dir / "x");
    std::filesystem::remove(b);
    dir.Write("a.bin", "abc");
    // A fresh wrapper per case keeps earlier rules and counters from leaking, so Failed can be
    // exactly 1.
    FaultEnv env;
    // The folder path followed by "*" matches every file inside it. Since "*" also matches
    // nothing, it matches the folder path itself, which the sync, list and free-space calls use.
    env.Fail(c.call, EACCES, dir.path() + "*");
    const Status s = c.run(env);
    ASSERT_FALSE(s.ok()) << platform::EnvCallName(c.call);
    EXPECT_EQ(s.error(), platform::ErrnoError(EACCES));
    EXPECT_EQ(env.Failed(c.call), 1);
    c.unchanged();
    // The rule fired once; the same call now goes ahead.
    EXPECT_TRUE(c.run(env).ok()) << platform::EnvCallName(c.call);
  }
}

TEST(FaultEnv, OpenFilesAskBeforeEachReadWriteAndSync) {
  test_support::TempDir dir;
  const std::string path = dir.Write("data.001", "0123456789");
  FaultEnv env;
  env.Fail(EnvCall::Read, EIO, "*.001", 2);     // the second read fails
  env.Fail(EnvCall::Write, ENOSPC, "*", 1, 0);  // every write fails
  env.Fail(EnvCall::Sync, EIO, "*.002");        // another file: never hit
  File file;
  ASSERT_TRUE(env.Open(path, File::Mode::ReadWrite, file).ok());
  char buf[4];
  EXPECT_EQ(file.ReadAt(0, buf, 4), 4);
  // With no count given the read rule fires once, on the second matching read, so the third read
  // succeeds again.
  EXPECT_EQ(file.ReadAt(0, buf, 4), -1);
  EXPECT_EQ(file.LastError(), platform::ErrnoError(EIO));
  EXPECT_EQ(file.ReadAt(4, buf, 4), 4);
  EXPECT_EQ(file.WriteAt(0, "xx", 2), -1);
  EXPECT_EQ(file.WriteAt(0, "xx", 2), -1);
  EXPECT_EQ(file.LastError(), platform::ErrnoError(ENOSPC));
  EXPECT_EQ(platform::LastFileError(), platform::ErrnoError(ENOSPC));  // the thread's record too
  // Sync goes ahead because its rule only matches names ending in .002.
  EXPECT_TRUE(file.Sync());
  file.Close();
  std::string bytes;
  ASSERT_TRUE(platform::ReadFile(path, bytes));
  EXPECT_EQ(bytes, "0123456789");  // no failed write changed a byte
  // A file that is moved keeps asking its env.
  File moved;
  // The reopened file is moved before writing to show that the move keeps the wrapper's hooks. The
  // write rule has no end, so the write still fails.
  ASSERT_TRUE(env.Open(path, File::Mode::ReadWrite, file).ok());
  moved = std::move(file);
  EXPECT_EQ(moved.WriteAt(0, "y", 1), -1);
}

TEST(FaultEnv, NthAndTimesCountMatchingCallsOnly) {
  test_support::TempDir dir;
  FaultEnv env;
  // Nth 2 and times 2 fail the second and third matching deletes. "other" matches nothing and is
  // not counted; keep1 is match one and goes ahead; keep2 and keep3 fail; keep4 is match four and
  // succeeds. Calls still counts all five.
  env.Fail(EnvCall::Delete, EBUSY, "*keep*", 2, 2);
  const auto removeNamed = [&](const char* name) { return env.Remove(dir.Write(name, "x")).ok(); };
  EXPECT_TRUE(removeNamed("other"));  // does not match: not counted
  EXPECT_TRUE(removeNamed("keep1"));
  EXPECT_FALSE(removeNamed("keep2"));
  EXPECT_FALSE(removeNamed("keep3"));
  EXPECT_TRUE(removeNamed("keep4"));
  EXPECT_EQ(env.Calls(EnvCall::Delete), 5);
  EXPECT_EQ(env.Failed(EnvCall::Delete), 2);
}

TEST(FaultEnv, ManualClockMovesOnlyWhenToldOrSleptOn) {
  FaultEnv env;
  // The tick starts at 5000 ms and the wall clock at 100 s. Sleeping 60000 ms moves both, giving
  // 65000 ms and 100 + 60 = 160 s.
  env.UseManualClock(5000, 100);
  EXPECT_EQ(env.TickMs(), 5000u);
  env.SleepFor(60000);  // returns at once
  EXPECT_EQ(env.TickMs(), 65000u);
  EXPECT_EQ(env.NowSeconds(), 160);
  env.Advance(500);
  EXPECT_EQ(env.TickMs(), 65500u);
}

TEST(FaultEnv, FreeSpaceAndNameLookupsCanBeAnswered) {
  FaultEnv env;
  env.SetFreeSpace(4096);
  uint64_t bytes = 0;
  // A set free space is answered for any path, even one that does not exist. Clearing it sends the
  // query to the system again, which reports the missing folder.
  ASSERT_TRUE(env.FreeSpace("/no/such/folder", bytes).ok());
  EXPECT_EQ(bytes, 4096u);
  env.SetFreeSpace(std::nullopt);
  EXPECT_EQ(env.FreeSpace("/no/such/folder", bytes).kind(), platform::StatusKind::NotFound);

  env.SetNameLookup([](const std::string& host, int, std::vector<std::string>& out) {
    out = {"127.0.0.9"};
    return host == "patch.example" ? Status::Ok()
                                   : Status::Failure(platform::StatusKind::NotFound,
                                                     platform::ErrnoError(EHOSTUNREACH), host);
  });
  std::vector<std::string> found;
  EXPECT_TRUE(env.LookUpName("patch.example", 0, found).ok());
  EXPECT_EQ(found, std::vector<std::string>{"127.0.0.9"});
  // The fail rule wins over the installed lookup even though the hook would answer this host.
  env.Fail(EnvCall::NameLookup, EHOSTUNREACH, "patch.*");
  EXPECT_FALSE(env.LookUpName("patch.example", 0, found).ok());
}

TEST(SystemEnv, ReportsTheErrorAndPathOfAFailedCall) {
  platform::Env& env = platform::Env::Default();
  File file;
  const Status s = env.Open("/no/such/folder/file", File::Mode::Read, file);
  EXPECT_EQ(s.kind(), platform::StatusKind::NotFound);
  EXPECT_EQ(s.error(), platform::ErrnoError(test_numbers::kPathNotFound));
  EXPECT_EQ(s.subject(), "/no/such/folder/file");
  // The status text ends with the error number in brackets and the subject, built here from the
  // platform's own path-not-found number.
  const std::string tail =
      "(" + std::to_string(test_numbers::kPathNotFound) + ") - /no/such/folder/file";
  EXPECT_NE(s.Text().find(tail), std::string::npos) << s.Text();
  std::vector<std::string> found;
  // A numeric address comes back as itself in the first entry.
  EXPECT_TRUE(env.LookUpName("127.0.0.1", 0, found).ok());
  EXPECT_EQ(found.front(), "127.0.0.1");
}

// A folder that cannot be listed answers the listing's own failure, not a guess made beforehand:
// a file taken for a folder is "not a folder" (on POSIX), a missing one "not found".
TEST(SystemEnv, ListingAnswersWhyTheFolderCannotBeRead) {
  platform::Env& env = platform::Env::Default();
  test_support::TempDir dir;
  const std::string file = dir.Write("plain.txt", "x");
  // The list starts with a stale entry, so the successful listing below shows that it replaces the
  // contents rather than appending to them.
  std::vector<std::string> names{"stale"};
  const Status missing = env.ListFiles(dir.File("missing"), "*", names);
  EXPECT_EQ(missing.kind(), platform::StatusKind::NotFound);
  EXPECT_EQ(missing.subject(), dir.File("missing"));
  const Status notFolder = env.ListFolders(file, names);
  EXPECT_FALSE(notFolder.ok());
#ifndef _WIN32
  EXPECT_EQ(notFolder.error(), platform::ErrnoError(test_numbers::kNotAFolder));
#endif
  ASSERT_TRUE(env.ListFiles(dir.path(), "*.txt", names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"plain.txt"});
}

}  // namespace

/*
 * Checks the platform layer's small independent helpers, one service per test, with table-driven
 * cases where the rules have many corners. Tests that touch files make their own TempDir and write
 * a file, then read it back through the same module's functions, so no state passes between tests.
 * Platform differences are split with _WIN32, mainly in the system error texts.
 */
#include <gtest/gtest.h>

#include "platform/ascii_text.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/files.h"
#include "platform/ini.h"
#include "platform/lock.h"
#include "platform/machine_settings.h"
#include "platform/message_box.h"
#include "platform/process_info.h"
#include "platform/status.h"
#include "platform/system_error.h"
#include "platform/clock.h"
#include "tests/support/process_guards.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

using namespace platform;

// RecursiveLock counts takes per owning thread: one thread taking it twice needs two Unlocks. The
// trial TryLock runs on a separate thread, since this thread would just re-enter.
TEST(Lock, ReentrantAndExclusiveAcrossThreads) {
  RecursiveLock lock("test");
  EXPECT_FALSE(lock.IsLocked());
  lock.Lock();
  EXPECT_TRUE(lock.TryLock());  // the holder may take it again
  EXPECT_TRUE(lock.IsLocked());
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = lock.TryLock(); }).join();
  EXPECT_FALSE(otherGotIt);
  lock.Unlock();
  // One Unlock of two leaves it still held.
  EXPECT_TRUE(lock.IsLocked());
  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());
  // With both released, another thread can take it. That thread unlocks it itself so the lock is
  // not left held when it ends.
  std::thread([&] {
    otherGotIt = lock.TryLock();
    if (otherGotIt) lock.Unlock();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST(Lock, ScopedLockRecordsTheAcquirer) {
  RecursiveLock lock;
  {
    ScopedLock hold(lock, "XEnv", 42);
    EXPECT_TRUE(lock.IsLocked());
  }
  // Read after the scope ended: releasing does not clear the acquirer's file and line.
  EXPECT_STREQ(lock.lockFile.load(), "XEnv");
  EXPECT_EQ(lock.lockLine.load(), 42);
  EXPECT_FALSE(lock.IsLocked());
}

TEST(Thread, TicksAdvanceWithSleepAndTheClockIsCurrent) {
  uint32_t start = TickCountMs();
  SleepMs(20);
  // Unsigned subtraction keeps the difference right even if the counter wraps between the reads.
  // For example, 0xFFFFFFF0 then 0x10 gives 0x20, that is 32.
  EXPECT_GE(TickCountMs() - start, 20u);
  LocalTime now = NowLocal();
  // Only lower bounds and ranges, to show the clock reads the current time rather than zero or
  // garbage.
  EXPECT_GE(now.year, 2024);
  EXPECT_TRUE(now.month >= 1 && now.month <= 12);
  EXPECT_GT(NowSeconds(), 1700000000);
}

TEST(SystemError, OwnNumbersAndErrnoTexts) {
  // The platform's own numbers have fixed texts, compared exactly on every system.
  EXPECT_EQ(SystemErrorText(kErrorWriteFault), "The system cannot write to the specified device.");
  EXPECT_EQ(SystemErrorText(kErrorReadFault), "The system cannot read from the specified device.");
  EXPECT_NE(SystemErrorText(kErrorBadFormat).find("format"), std::string::npos);
#ifdef _WIN32
  // The system's own texts (FormatMessage; Windows and Wine word them differently), without
  // their trailing line break.
  const struct {
    int number;
    const char* word;
  } texts[] = {{2, "file"}, {30, "read"}, {112, "disk"}};
  // Each system number's text must contain its word in any case and end without '\n' or '\r'.
  for (const auto& t : texts) {
    const std::string text = SystemErrorText(t.number);
    SCOPED_TRACE(text);
    EXPECT_NE(ToLowerAscii(text).find(t.word), std::string::npos);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
  }
#else
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(SystemErrorText(EROFS), "Read-only file system");  // 30, like the read fault
  EXPECT_EQ(SystemErrorText(EAGAIN), "Resource temporarily unavailable");
#endif
  // A number with no known meaning still yields a non-empty text.
  EXPECT_FALSE(SystemErrorText(123456).empty());
}

// HasErrorNumber is true only when a nonzero number was supplied. ErrnoError(0) and an empty error
// count as none, even for a failure kind.
TEST(Status, ShowsANumberOnlyWhenACallGaveOne) {
  const struct {
    const char* name;
    Status status;
    bool hasNumber;
  } cases[] = {
      {"ok", Status::Ok(), false},
      {"system call", Status::FromSystem(ErrnoError(ENOSPC), "data.pak", "write"), true},
      {"own number", Status::FromSystem(kErrorWriteFault, "data.pak"), true},
      {"refusal without number", Status::Failure(StatusKind::Refused, ErrnoError(0), "data.pak"),
       false},
      {"bad data without number", Status::Failure(StatusKind::BadData, {}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.HasErrorNumber(), c.hasNumber) << c.name;
}

TEST(ProcessInfo, ModulePathAndCommandLine) {
  EXPECT_NE(ModulePath().find("platform_tests"), std::string::npos);
  EXPECT_NE(ProcessCommandLine().find("platform_tests"), std::string::npos);
  EXPECT_FALSE(CurrentDirectory().empty());
}

TEST(Ini, ReadsIntegersLikeTheOriginal) {
  TempDir dir;
  std::string file = dir / "virelda_v1.opt";
  ASSERT_TRUE(
      WriteFile(file,
                "; comment\r\n[Other]\r\nGRAPHIC_WINMODE=5\r\n[VIRELDA]\r\n"
                "graphic_winmode = 1\r\nNEG=-7\r\nTEXT=abc\r\nMIXED=12ab\r\nHUGE=99999999999\r\n"));
  // Section and key names match case-blind and the blanks around '=' are ignored. A value is read
  // from its leading digits ("12ab" is 12, "abc" is 0), and one too large clamps to 2147483647.
  // The default 33 comes back only when the key or section is missing, and the same key in [Other]
  // does not leak into [VIRELDA].
  struct Case {
    const char* section;
    const char* key;
    int expected;
  } cases[] = {
      {"VIRELDA", "GRAPHIC_WINMODE", 1},
      {"virelda", "Graphic_WinMode", 1},
      {"Other", "GRAPHIC_WINMODE", 5},
      {"VIRELDA", "NEG", -7},
      {"VIRELDA", "TEXT", 0},
      {"VIRELDA", "MIXED", 12},
      {"VIRELDA", "MISSING", 33},
      {"NOPE", "GRAPHIC_WINMODE", 33},
      {"VIRELDA", "HUGE", 2147483647},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GetPrivateProfileInt(c.section, c.key, 33, file), c.expected)
        << c.section << "." << c.key;
  // A file that does not exist gives the default.
  EXPECT_EQ(GetPrivateProfileInt("VIRELDA", "GRAPHIC_WINMODE", 9, dir / "none.opt"), 9);
}

TEST(Ini, WritesKeepOtherLinesAndCreateWhatIsMissing) {
  TempDir dir;
  std::string file = dir / "o.opt";
  // Writing to a missing file creates it with the section and key.
  ASSERT_TRUE(WritePrivateProfileString("VIRELDA", "GRAPHIC_WINMODE", "1", file));  // new file
  EXPECT_EQ(GetPrivateProfileInt("VIRELDA", "GRAPHIC_WINMODE", 0, file), 1);
  ASSERT_TRUE(WriteFile(file, "[A]\nx=1\n\n[VIRELDA]\nGRAPHIC_WINMODE=0\nkeep=2\n[B]\ny=3\n"));
  // Matched case-blind, so the existing line is replaced in place rather than a second key added.
  ASSERT_TRUE(WritePrivateProfileString("virelda", "graphic_winmode", "1", file));
  // A new key goes into its existing section, before [B], as the position check at the end
  // confirms.
  ASSERT_TRUE(WritePrivateProfileString("VIRELDA", "added", "4", file));
  ASSERT_TRUE(WritePrivateProfileString("C", "z", "5", file));
  // A null value deletes the key. Reading it back with default -1 proves it is gone.
  ASSERT_TRUE(WritePrivateProfileString("A", "x", nullptr, file));
  EXPECT_EQ(GetPrivateProfileInt("VIRELDA", "GRAPHIC_WINMODE", 0, file), 1);
  EXPECT_EQ(GetPrivateProfileInt("VIRELDA", "keep", 0, file), 2);
  EXPECT_EQ(GetPrivateProfileInt("VIRELDA", "added", 0, file), 4);
  EXPECT_EQ(GetPrivateProfileInt("B", "y", 0, file), 3);
  EXPECT_EQ(GetPrivateProfileInt("C", "z", 0, file), 5);
  EXPECT_EQ(GetPrivateProfileInt("A", "x", -1, file), -1);
  std::string text;
  ASSERT_TRUE(ReadFile(file, text));
  EXPECT_LT(text.find("added=4"), text.find("[B]"));  // added inside its own section
}

TEST(MachineSettings, ReadsAndReplacesValues) {
  TempDir dir;
  std::string file = dir / "etc/virelda.conf";
  EXPECT_FALSE(ReadMachineSetting("GamePath", file).has_value());
  // The etc folder does not exist yet in the fresh TempDir, so the first write must create it.
  ASSERT_TRUE(WriteMachineSetting("GamePath", "/opt/game one", file));
  ASSERT_TRUE(WriteMachineSetting("Other", "x", file));
  // Names compare case-blind, so this replaces GamePath instead of adding a duplicate.
  ASSERT_TRUE(WriteMachineSetting("gamepath", "/srv/game", file));
  EXPECT_EQ(ReadMachineSetting("GAMEPATH", file).value_or(""), "/srv/game");
  EXPECT_EQ(ReadMachineSetting("Other", file).value_or(""), "x");
  // A '#' line is a comment. Blanks around the name and value are trimmed while the space inside
  // the value stays.
  ASSERT_TRUE(WriteFile(file, "# GamePath=/commented\n  GamePath =  /a b  \n"));
  EXPECT_EQ(ReadMachineSetting("GamePath", file).value_or(""), "/a b");
}

// Queued answers are used in order. Once the queue is empty the host gives the default for the
// buttons: No for YesNo, Ok for a plain box. Every request is recorded with its icon.
TEST(MessageBox, ScriptedHostRecordsAndAnswers) {
  ScriptedMessageBoxHost host;
  host.QueueAnswer(BoxAnswer::Yes);
  EXPECT_EQ(ShowMessageBox(host, "Repack?", "Virelda", BoxButtons::YesNo, BoxIcon::Question),
            BoxAnswer::Yes);
  EXPECT_EQ(ShowMessageBox(host, "Again?", "Virelda", BoxButtons::YesNo),
            BoxAnswer::No);  // default
  EXPECT_EQ(ShowMessageBox(host, "Done", "Virelda"), BoxAnswer::Ok);
  auto shown = host.Shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text, "Repack?");
  EXPECT_EQ(shown[0].icon, BoxIcon::Question);
  EXPECT_EQ(DefaultAnswer(BoxButtons::OkCancel), BoxAnswer::Ok);
}

// '*' matches any run including an empty one and '?' exactly one character, without case. The
// whole name must match, so "*.*" needs a literal dot and "a*" rejects "ba".
TEST(AsciiText, WildcardsMatchWholeNamesWithoutCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "", true},          {"?", "", false},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
      {"*.*", "abc", false},    {"*x", "xxxx", true},
      {"A?C", "abc", true},     {"*_license.txt", "a_LICENSE.TXT", true},
      {"**a", "a", true},       {"a*", "ba", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::MatchesWildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  // A long hostile name does not make matching blow up.
  EXPECT_FALSE(platform::MatchesWildcard("*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

TEST(AsciiText, CaseBlindComparesAndTrims) {
  EXPECT_TRUE(platform::EqualsNoCase("PatchNo.TXT", "patchno.txt"));
  EXPECT_FALSE(platform::EqualsNoCase("a", "ab"));
  EXPECT_FALSE(platform::EqualsNoCase("\xC3\xA9", "\xC3\x89"));  // only ASCII letters fold
  EXPECT_TRUE(platform::StartsWithNoCase("ACTION://start", "action://"));
  EXPECT_FALSE(platform::StartsWithNoCase("act", "action"));
  EXPECT_TRUE(platform::EndsWithNoCase("Game.EXE", ".exe"));
  // A name shorter than the suffix never matches.
  EXPECT_FALSE(platform::EndsWithNoCase("exe", ".exe"));
  EXPECT_EQ(platform::TrimBlanks(" \t a b \r\n"), "a b");
  // Vertical tab and form feed count as blanks, so a string of only blanks trims to empty.
  EXPECT_EQ(platform::TrimBlanks(" \v\f "), "");
  EXPECT_EQ(platform::ToLowerAscii("MiXeD.Dds"), "mixed.dds");
  // '_' lies between the upper and lower letters: the order is that of the lower-cased names.
  EXPECT_TRUE(platform::LessNoCase("_x", "A"));
  EXPECT_FALSE(platform::LessNoCase("A", "_x"));
  EXPECT_TRUE(platform::LessNoCase("z", "\xC3"));  // bytes compare unsigned
  // A prefix sorts before the longer name.
  EXPECT_TRUE(platform::LessNoCase("ab", "AB c"));
  // Names equal apart from case: neither is less than the other.
  EXPECT_FALSE(platform::LessNoCase("AB", "ab"));
}

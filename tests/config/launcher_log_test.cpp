/*
 * Drives LauncherLogger against a temporary folder and a SettingsTree that supplies logging.able,
 * logging.level and logging.max_file_size, then reads the file back to check what was written.
 * Each line is a 20-byte time stamp prefix, the formatted message, then CR LF, with message and
 * line end together capped at 2047 bytes. Single-logger tests share the fixture's path and
 * settings, while table-driven tests make a fresh folder and store per case so no file carries
 * over.
 */
#include "config/launcher_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "config/settings_tree.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

using namespace config;

namespace {

class LauncherLog : public ::testing::Test {
 protected:
  TempDir dir;
  SettingsTree settings;
  // path is built from dir, so dir must stay declared before it; members are initialized in
  // declaration order.
  std::string path = dir.File("launcher.log");
};

TEST_F(LauncherLog, LineFormat) {
  LauncherLogger log(path, &settings);
  log.LogLine(3, "failed %s (%d)", "data.001", 29);
  const std::string text = dir.Read("launcher.log");
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d failed data\.001 \(29\)\r\n)")))
      << text;
}

TEST_F(LauncherLog, LevelsAndSwitch) {
  struct Case {
    const char* name;
    int able;      // -1: not set
    int minLevel;  // -1: not set
    std::string expected;
  };
  // With neither setting stored only level 3 is written; logging.able 0 stops even the file's
  // creation, which the exists check below confirms.
  const Case cases[] = {
      {"defaults write level 3 only", -1, -1, "3"}, {"level 1 writes all", -1, 1, "123"},
      {"level 4 writes nothing", -1, 4, ""},        {"switched off", 0, 1, ""},
      {"switched on explicitly", 1, 2, "23"},
  };
  for (const Case& c : cases) {
    TempDir d;
    SettingsTree env;
    if (c.able >= 0) env.SetInt("logging.able", c.able);
    if (c.minLevel >= 0) env.SetInt("logging.level", c.minLevel);
    LauncherLogger log(d.File("launcher.log"), &env);
    for (int level = 1; level <= 3; ++level) log.LogLine(level, "L%d", level);
    std::string levels;
    const std::string text = d.Read("launcher.log");
    // Each message "L<n>" follows the space after the time stamp, so the character two past each "
    // L" is the level that reached the file.
    for (size_t at = text.find(" L"); at != std::string::npos; at = text.find(" L", at + 1)) {
      levels += text[at + 2];
    }
    EXPECT_EQ(levels, c.expected) << c.name;
    if (c.able == 0) {
      EXPECT_FALSE(std::filesystem::exists(d.File("launcher.log"))) << c.name;
    }
  }
}

TEST_F(LauncherLog, SizeLimitEmptiesTheFileWhenOpened) {
  struct Case {
    const char* name;
    size_t existing;
    int limit;  // -1: default
    bool emptied;
  };
  // The file is emptied on opening once its size reaches the limit: 1048576 bytes empties under
  // the default, 1048575 does not, and a limit of 0 or below turns the check off.
  const Case cases[] = {
      {"at the default limit", 1048576, -1, true},
      {"one below the default limit", 1048575, -1, false},
      {"limit 0 never empties", 2000000, 0, false},
      {"negative limit never empties", 2000000, -5, false},
      {"small limit", 10, 10, true},
  };
  for (const Case& c : cases) {
    TempDir d;
    SettingsTree env;
    if (c.limit != -1) env.SetInt("logging.max_file_size", c.limit);
    d.Write("launcher.log", std::string(c.existing, 'o'));
    LauncherLogger log(d.File("launcher.log"), &env);
    log.LogLine(3, "first");
    log.LogLine(3, "second");  // the limit applies only when the file is opened
    const std::string text = d.Read("launcher.log");
    // Each line adds 20 bytes of time stamp and space, the message and CR LF: 2*20 + 5 + 6 + 2*2 =
    // 55 bytes on top of what survived the opening.
    const size_t lines = 2 * 20 + 5 + 6 + 2 * 2;  // two time stamps, "first", "second", two CR LF
    EXPECT_EQ(text.size(), (c.emptied ? 0 : c.existing) + lines) << c.name;
  }
}

TEST_F(LauncherLog, LongMessagesLoseTheirLineEnd) {
  struct Case {
    size_t length;
    std::string ending;
  };
  // Message plus CR LF is cut to 2047 bytes: 2045 x's fit whole with CR LF, 2046 keep CR but lose
  // LF, and 2047 or more lose both.
  const Case cases[] = {{2045, "x\r\n"}, {2046, "x\r"}, {2047, "xx"}, {5000, "xx"}};
  for (const Case& c : cases) {
    TempDir d;
    SettingsTree env;
    LauncherLogger log(d.File("launcher.log"), &env);
    log.LogLine(3, "%s", std::string(c.length, 'x'));
    const std::string text = d.Read("launcher.log");
    EXPECT_EQ(text.size(), 20 + std::min<size_t>(c.length + 2, 2047)) << c.length;
    EXPECT_EQ(text.substr(text.size() - c.ending.size()), c.ending) << c.length;
  }
}

TEST_F(LauncherLog, UnwritablePathLosesLinesAndRetries) {
  // The folder is missing at first, so that line is dropped; the next line opens the file again
  // instead of giving up for good.
  LauncherLogger log(dir.File("missing/launcher.log"), &settings);
  log.LogLine(3, "lost");
  std::filesystem::create_directory(dir.File("missing"));
  log.LogLine(3, "kept");
  const std::string text = dir.Read("missing/launcher.log");
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST_F(LauncherLog, ConcurrentLinesStayWholeAndTheFileIsOpenedOnce) {
  settings.SetInt("logging.level", 1);
  // With a tiny limit, a second opening would empty the file again and lose the first lines.
  settings.SetInt("logging.max_file_size", 10);
  dir.Write("launcher.log", std::string(20, 'o'));
  LauncherLogger log(path, &settings);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, &ready, t] {
      // All threads write their first line at the same moment.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i)
        log.LogLine(2, "thread %d line %d %s", t, i, std::string(100, char('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = dir.Read("launcher.log");
  // Lines are split at LF, so each still ends in CR; group 2 plus 99 repeats is the 100-letter
  // payload, which must be the letter of the thread named in group 1.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d thread (\d) line \d+ ([a-d])\2{99}\r)");
  size_t count = 0, start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
    std::smatch m;
    const std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    EXPECT_EQ(m[2].str()[0], char('a' + (m[1].str()[0] - '0')));
  }
  // start at the end means the text ends in LF with no partial line; 800 lines means no second
  // opening emptied the file.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(count, size_t(kThreads * kLines));
}

TEST_F(LauncherLog, HostileFormatsAreHarmless) {
  LauncherLogger log(path, &settings);
  // Missing arguments print nothing and %n stores nothing, so this message is empty; the huge
  // width below fills the 2047-byte cap and pushes out its line end.
  log.LogLine(3, "%s%s%s%s%n");
  log.LogLine(3, "%9999999d", 1);
  const std::string text = dir.Read("launcher.log");
  EXPECT_EQ(text.size(), (20 + 2) + (20 + 2047));  // an empty message; a cut one without line end
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace

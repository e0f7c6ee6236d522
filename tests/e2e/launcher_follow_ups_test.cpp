// What the headless launcher does by itself after a run, end to end: the self-update restart, the
// second update pass, the requested recovery and repacking, the periodic questions and their
// timestamp file, the exit after completion; and CONTINUE finishing a download that failed once.
#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "config/executable_block.h"
#include "config/settings_tree.h"
#include "platform/env.h"
#include "platform/files.h"
#include "tests/e2e/launcher_e2e_fixture.h"
#include "tests/support/scripted_peer.h"

using namespace config;

namespace {

using namespace launcher_e2e;

constexpr const char* kRecoveryQuestion = "Virelda: The recovery process";
constexpr const char* kRepackingQuestion = "Virelda: Optimizing the packing files";

class LauncherFollowUps : public HeadlessLauncher {
 protected:
  // An empty game folder with only the launcher in it.
  void FreshInstall() {
    fs::remove_all(root_ + "/install");
    fs::create_directories(root_ + "/install");
    fs::copy_file(std::string(VIRELDA_BIN_DIR) + "/virelda-launcher",
                  root_ + "/install/virelda-launcher");
  }
  std::string LauncherLog() { return ReadAll(root_ + "/install/launcher.log"); }

  // The question timestamp kept in the game folder's "launcher_conf.temp"; -1 without the file.
  int64_t QuestionTime() {
    if (!fs::exists(root_ + "/install/launcher_conf.temp")) return -1;
    SettingsTree temp;
    EXPECT_TRUE(temp.LoadFromFile(root_ + "/install/launcher_conf.temp", true));
    return std::stoll(temp.GetString("auto_checking.last_question_day", "-2"));
  }
  void SetQuestionTime(int64_t seconds) {
    SettingsTree temp;
    temp.SetString("auto_checking.last_question_day", std::to_string(seconds));
    ASSERT_TRUE(temp.SaveToFile(root_ + "/install/launcher_conf.temp"));
  }
};

// A published second launcher (the A_TOOLS form, the launcher's own file name) replaces the
// running one, which starts the new file with its own command line and quits. Launcher and
// page are named by the block appended to each program, so the start page the second process
// asks for tells which bytes run: the new block names the page with "?launcher=2".
TEST_F(LauncherFollowUps, SelfUpdateRestartsTheNewLauncherWithTheSameCommandLine) {
  std::string error;
  const std::string installed = root_ + "/install/virelda-launcher";
  ASSERT_TRUE(WriteAppendedBlock(platform::Env::Default(), installed,
                                 app_ + ";" + PageUrl() + ";http://;800;600", error))
      << error;
  fs::create_directories(root_ + "/build/tools");
  const std::string published = root_ + "/build/tools/virelda-launcher";
  fs::copy_file(std::string(VIRELDA_BIN_DIR) + "/virelda-launcher", published);
  ASSERT_TRUE(WriteAppendedBlock(platform::Env::Default(), published,
                                 app_ + ";" + PageUrl() + "?launcher=2;http://;800;600", error))
      << error;
  Publish(1, "_TOOLS", "tools", {"--launcher", "virelda-launcher"});
  RestartPatchServer();

  LaunchRequest request;
  request.args = {"--action", "MINIMIZE", "/update.launcher.auto_restart:1", "/logging.level:2"};
  request.identityArguments = false;
  request.waitForAllWriters = true;
  std::string out;
  ASSERT_EQ(LaunchWith(request, out), 0) << out;

  // The old launcher restarted once and quit before its page commands; the new one ran the
  // same command line (the MINIMIZE command) and took its page from its own block.
  const std::string log = LauncherLog();
  EXPECT_EQ(Count(log, "auto: launch launcher.exe for update."), 1u) << log;
  EXPECT_EQ(Count(out, "action: MINIMIZE"), 1u) << out;
  const std::string requests = ReadAll(root_ + "/http.log");
  EXPECT_EQ(Count(requests, "GET /web/page.html "), 1u) << requests;
  EXPECT_EQ(Count(requests, "GET /web/page.html?launcher=2 "), 1u) << requests;
  EXPECT_EQ(Count(requests, "virelda-launcher"), 1u) << requests;

  // The new bytes are in place, still executable; no sibling is left behind; the restarted
  // launcher completed the game's update.
  EXPECT_EQ(ReadAll(installed), ReadAll(published));
  struct stat st;
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_FALSE(fs::exists(installed + ".old"));
  EXPECT_FALSE(fs::exists(installed + ".new"));
  EXPECT_EQ(Stamp(root_ + "/install/data.00B"), 1);
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 1);
  EXPECT_EQ(Installed("x.dll"), "MZ library v1");
  EXPECT_NE(out.find("Update Complete"), std::string::npos) << out;

  // The next start finds nothing to fetch and does not restart.
  const std::string before = ReadAll(root_ + "/http.log");
  ASSERT_EQ(LaunchWith(request, out), 0) << out;
  EXPECT_NE(out.find("Already Updated"), std::string::npos) << out;
  EXPECT_EQ(Count(LauncherLog(), "auto: launch launcher.exe for update."), 1u);
  EXPECT_EQ(ReadAll(root_ + "/http.log").find("/release/mirror/", before.size()),
            std::string::npos);
}

// Without auto_restart the launcher quits after the self-update: with update.launcher.alarm 1
// (the default) it says so first, with 0 silently; neither starts another launcher.
TEST_F(LauncherFollowUps, SelfUpdateWithoutRestartQuits) {
  fs::create_directories(root_ + "/build/tools");
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/tools/virelda-launcher", "a newer launcher"));
  Publish(1, "_TOOLS", "tools", {"--launcher", "virelda-launcher"});
  RestartPatchServer();
  struct Case {
    const char* alarm;
    size_t notices;
  } cases[] = {{"/update.launcher.alarm:1", 1}, {"/update.launcher.alarm:0", 0}};
  for (const auto& c : cases) {
    FreshInstall();
    LaunchRequest request;
    request.args = {"--action", "MINIMIZE", c.alarm, "/logging.level:2"};
    request.waitForAllWriters = true;
    std::string out;
    ASSERT_EQ(LaunchWith(request, out), 0) << c.alarm << "\n" << out;
    EXPECT_EQ(Count(out, "Virelda: Launcher upated. restart please."), c.notices) << c.alarm << "\n"
                                                                                  << out;
    EXPECT_EQ(Count(out, "action: MINIMIZE"), 0u) << c.alarm << "\n" << out;
    EXPECT_EQ(Count(LauncherLog(), "auto: launch"), 0u) << c.alarm;
    EXPECT_EQ(Installed("virelda-launcher"), "a newer launcher");
  }
}

// Each follow-up that one setting or directive asks for, after a first install. Recovery and
// repacking starts are counted in the log; questions and page commands in the output.
TEST_F(LauncherFollowUps, OneRunThenWhatTheSettingsAsk) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t recoveries, repackings, recoveryQuestions, repackingQuestions, minimize;
    bool questionTimeStored;
  } cases[] = {
      {"nothing due: page commands run", {}, 0, 0, 0, 0, 1, false},
      {"checking.need starts one recovery", {"/checking.need:1"}, 1, 0, 0, 0, 1, false},
      {"repacking.need asks; Yes repacks", {"/repacking.need:1", "--yes"}, 0, 1, 0, 1, 1, false},
      {"repacking.need asks; No goes on", {"/repacking.need:1"}, 0, 0, 0, 1, 1, false},
      {"auto_exit quits before page commands",
       {"/update.complete.auto_exit:1"},
       0,
       0,
       0,
       0,
       0,
       false},
      {"periodic recovery question, Yes",
       {"/checking.able:1", "/checking.question_day:7", "--yes"},
       1,
       0,
       1,
       0,
       1,
       true},
      {"periodic recovery question, No",
       {"/checking.able:1", "/checking.question_day:7"},
       0,
       0,
       1,
       0,
       1,
       true},
      {"periodic repacking question, No",
       {"/repacking.auto.min_mb:-1", "/repacking.auto.requestion_day:7"},
       0,
       0,
       0,
       1,
       1,
       true},
      // The archive's free space (0 MB after an install) is below the minimum: no question, and
      // the timestamp is left alone.
      {"repacking question needs free space",
       {"/repacking.auto.min_mb:1", "/repacking.auto.requestion_day:7"},
       0,
       0,
       0,
       0,
       1,
       false},
      // Both questions read one timestamp: the recovery question just wrote it.
      {"a recovery question postpones the repacking question",
       {"/checking.able:1", "/checking.question_day:7", "/repacking.auto.min_mb:-1",
        "/repacking.auto.requestion_day:7"},
       0,
       0,
       1,
       0,
       1,
       true},
  };
  for (const auto& c : cases) {
    FreshInstall();
    std::vector<std::string> args = {"--action", "MINIMIZE", "/logging.level:2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    const int64_t before = std::time(nullptr);
    ASSERT_EQ(Launch(args, out), 0) << c.name << "\n" << out;
    const std::string log = LauncherLog();
    EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 1) << c.name;
    EXPECT_EQ(Count(log, "action: start recovery."), c.recoveries) << c.name << "\n" << log;
    EXPECT_EQ(Count(log, "action: start repacking."), c.repackings) << c.name << "\n" << log;
    EXPECT_EQ(Count(out, kRecoveryQuestion), c.recoveryQuestions) << c.name << "\n" << out;
    EXPECT_EQ(Count(out, kRepackingQuestion), c.repackingQuestions) << c.name << "\n" << out;
    EXPECT_EQ(Count(out, "action: MINIMIZE"), c.minimize) << c.name << "\n" << out;
    if (c.questionTimeStored) {
      const int64_t stored = QuestionTime();
      EXPECT_GE(stored, before) << c.name;
      EXPECT_LE(stored, static_cast<int64_t>(std::time(nullptr))) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(root_ + "/install/launcher_conf.temp")) << c.name;
    }
    EXPECT_EQ(Installed("x.dll"), "MZ library v1") << c.name;
  }
}

// The periodic questions come again only when their days have passed since the time kept in
// "launcher_conf.temp", which both questions share, also when they were answered No.
TEST_F(LauncherFollowUps, PeriodicQuestionsShareTheirTimestamp) {
  const std::vector<std::string> both = {"/checking.able:1", "/checking.question_day:7",
                                         "/repacking.auto.min_mb:-1",
                                         "/repacking.auto.requestion_day:7"};
  const std::vector<std::string> repackingOnly = {"/repacking.auto.min_mb:-1",
                                                  "/repacking.auto.requestion_day:7"};
  const int64_t eightDays = 8 * 86400;
  std::string out;
  ASSERT_EQ(Launch(both, out), 0) << out;
  EXPECT_EQ(Count(out, kRecoveryQuestion), 1u) << out;
  EXPECT_EQ(Count(out, kRepackingQuestion), 0u) << out;
  const int64_t first = QuestionTime();
  ASSERT_GT(first, 0);

  // Not due again within the days.
  ASSERT_EQ(Launch(both, out), 0) << out;
  EXPECT_EQ(Count(out, kRecoveryQuestion) + Count(out, kRepackingQuestion), 0u) << out;
  ASSERT_EQ(Launch(repackingOnly, out), 0) << out;
  EXPECT_EQ(Count(out, kRepackingQuestion), 0u) << out;
  EXPECT_EQ(QuestionTime(), first);

  // Eight days later the repacking question is due; answered No it writes the time as well,
  // which then postpones the recovery question.
  SetQuestionTime(first - eightDays);
  ASSERT_EQ(Launch(repackingOnly, out), 0) << out;
  EXPECT_EQ(Count(out, kRepackingQuestion), 1u) << out;
  const int64_t second = QuestionTime();
  EXPECT_GE(second, first);
  ASSERT_EQ(Launch(both, out), 0) << out;
  EXPECT_EQ(Count(out, kRecoveryQuestion) + Count(out, kRepackingQuestion), 0u) << out;

  // A time that cannot be read counts as never asked.
  ASSERT_TRUE(platform::WriteFile(root_ + "/install/launcher_conf.temp", "not an encoded file"));
  ASSERT_EQ(Launch(both, out), 0) << out;
  EXPECT_EQ(Count(out, kRecoveryQuestion), 1u) << out;
  EXPECT_GE(QuestionTime(), second);

  // A time at the end of the range plus the days does not wrap round into "long ago".
  SetQuestionTime(std::numeric_limits<int64_t>::max() - 1000);
  ASSERT_EQ(Launch(repackingOnly, out), 0) << out;
  EXPECT_EQ(Count(out, kRepackingQuestion), 0u) << out;
}

// The patch server stops a launcher below a version marked "continue" at that version; the
// launcher asks again by itself and installs the rest in the same start.
TEST_F(LauncherFollowUps, SecondPassAfterContinue) {
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/x.dll", "MZ library v2"));
  Publish(2, "", "main", {"--continue"});
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/z.dll", "MZ z v3"));
  Publish(3);
  RestartPatchServer();
  std::string out;
  ASSERT_EQ(Launch({"/logging.level:2"}, out), 0) << out;
  EXPECT_NE(out.find("Update Complete"), std::string::npos) << out;
  EXPECT_EQ(Installed("x.dll"), "MZ library v2");
  EXPECT_EQ(Installed("z.dll"), "MZ z v3");
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 3);
  // Two passes: the start page is shown again for the second one.
  EXPECT_EQ(Count(ReadAll(root_ + "/http.log"), "GET /web/page.html"), 2u)
      << ReadAll(root_ + "/http.log");
}

// A mirror that answers 404 once for one file: the run fails with code 5 at that file, and
// CONTINUE fetches from that entry on (nothing before it again), completing the update.
TEST_F(LauncherFollowUps, ContinueFinishesADownloadThatFailedOnce) {
  const std::string script =
      "import functools, http.server, sys\n"
      "failed = set()\n"
      "class Handler(http.server.SimpleHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        if sys.argv[2] in self.path and self.path not in failed:\n"
      "            failed.add(self.path)\n"
      "            self.send_error(404)\n"
      "            return\n"
      "        super().do_GET()\n"
      "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, "
      "directory=sys.argv[1]))\n"
      "print('port', server.server_address[1], flush=True)\n"
      "server.serve_forever()\n";
  apply_e2e::Child flaky({"/usr/bin/python3", "-u", "-c", script, root_, "x.dll"},
                         root_ + "/flaky.log");
  const std::string port = apply_e2e::WaitFor([&] {
    std::smatch m;
    const std::string text = flaky.Output();
    return std::regex_search(text, m, std::regex("port ([0-9]+)")) ? m[1].str() : std::string();
  });
  ASSERT_FALSE(port.empty()) << flaky.Output();
  // The release is published again with the flaky mirror as its only download server.
  fs::remove_all(root_ + "/release");
  fs::create_directories(root_ + "/release/mirror");
  releaseMirrorPort_ = std::stoi(port);
  Publish(1);
  RestartPatchServer();

  std::string out;
  ASSERT_EQ(Launch({"--action", "CONTINUE"}, out), 0) << out;
  EXPECT_NE(out.find("Download failed(5) - x.dll"), std::string::npos) << out;
  EXPECT_NE(out.find("action: CONTINUE"), std::string::npos) << out;
  EXPECT_NE(out.find("Update Complete"), std::string::npos) << out;
  EXPECT_EQ(Installed("x.dll"), "MZ library v1");
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 1);

  // Every file once, the failed one twice.
  const std::string requests = flaky.Output();
  EXPECT_EQ(Count(requests, "x.dll"), 2u) << requests;
  EXPECT_EQ(Count(requests, "\"GET "), files_.size() + 1) << requests;
}

// CONTINUE with nothing to resume does nothing: after a start page that cannot be loaded the
// launcher still reports that failure, and on a page that starts nothing it says nothing and asks
// no server; neither claims the game is up to date.
TEST_F(LauncherFollowUps, ContinueWithNothingToResumeDoesNothing) {
  const struct {
    const char* name;
    std::string page;
    int exitCode;
  } cases[] = {
      {"page unreachable", "http://127.0.0.1:" + std::to_string(test_support::ClosedPort()) + "/",
       10},
      {"idle page", "", 0},
  };
  WritePage(patchd_->port(), "<!-- DISABLE_UPDATE : -->");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(Launch({"--action", "CONTINUE"}, out, c.page), c.exitCode) << out;
    EXPECT_NE(out.find("action: CONTINUE"), std::string::npos) << out;
    EXPECT_EQ(out.find("Already Updated"), std::string::npos) << out;
    EXPECT_EQ(out.find("Update Complete"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(root_ + "/install/data.00A")) << out;
  }
}

}  // namespace

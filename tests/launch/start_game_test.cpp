#include "launch/start_game.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "config/launcher_log.h"
#include "config/report.h"
#include "config/settings_tree.h"
#include "launch/secret_mask.h"
#include "launch/signer_config.h"
#include "launch/wine_start.h"
#include "platform/fault_env.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/system_error.h"
#include "tests/support/process_guards.h"
#include "tests/support/settings_guards.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

// Last: on Windows it brings <windows.h>, whose macros would rename the environment calls above.
#include "signing_fixture.h"

using test_support::TempDir;

using namespace config;
using namespace launch;

namespace {

using platform::BoxIcon;
using platform::MessageBoxRequest;

// A client that does not signal: its options, the wait it is given, the exit code it ends with,
// and whether the launcher waits out the whole wait.
struct NoSignalCase {
  std::string options;
  int waitMs;
  int exitCode;
  bool waitsItOut;
};

// A launcher run in a temporary current directory: the demo client installed as "Kestrun.exe",
// the real log handler writing "launcher.log" there at every level, what the player is told
// recorded.
class StartGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    workingDir_.emplace(dir_.path());
#ifdef _WIN32
    std::filesystem::copy_file(std::string(VIRELDA_BIN_DIR) + "/virelda-demo-client.exe",
                               "Kestrun.exe");
#else
    std::filesystem::create_symlink(std::string(VIRELDA_BIN_DIR) + "/virelda-demo-client",
                                    "Kestrun.exe");
#endif
    logSettings_.SetInt("logging.level", 1);
    log_ = std::make_unique<LauncherLogger>(dir_ / "launcher.log", &logSettings_);
    FreshSettings();
    reportTo_.emplace(log_.get());
  }
  void TearDown() override {
    reportTo_.reset();
    workingDir_.reset();
  }

  // A request as the page binding prepares it; the client records what it was handed.
  StartGameRequest Request(const std::string& clientOptions = "") {
    StartGameRequest request;
    request.launchArgument = "--record=" + Record() +
                             (clientOptions.empty() ? "" : " " + clientOptions) +
                             " /auth_ip:127.0.0.1 /auth_port:3516";
    request.log = log_.get();
    request.settings = settings_.get();
    request.launcherPath = std::string(VIRELDA_BIN_DIR) + "/virelda-launcher";
    request.tell = [this](const PlayerNotice& notice) {
      told_.push_back(
          {notice.failure.ok()
               ? notice.sentence
               : ComposeSystemErrorText(
                     notice.failure.error(),
                     notice.failure.subject().empty() ? nullptr : notice.failure.subject().c_str()),
           notice.information ? BoxIcon::Information : BoxIcon::Error});
    };
    request.quit = [this](int exitCode) {
      ++quits_;
      exitCode_ = exitCode;
    };
    return request;
  }
  // The launcher's own command line, as the settings sources import it.
  void Launched(const std::string& switches) {
    settings_->ImportCommandLine("launcher.exe " + switches);
  }
  void FreshSettings() { settings_ = std::make_unique<SettingsTree>(); }

  std::string Record() const { return dir_ / "client.txt"; }
  std::string Log() const { return signing_test::ReadBytes(dir_ / "launcher.log"); }
  std::vector<std::string> RecordedArguments() const {
    std::vector<std::string> args;
    std::istringstream in(signing_test::ReadBytes(Record()));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows client's text file
      if (line.rfind("arg:", 0) == 0) args.push_back(line.substr(4));
    }
    return args;
  }
  std::string Recorded(const std::string& what) const {
    std::istringstream in(signing_test::ReadBytes(Record()));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind(what + ":", 0) == 0) return line.substr(what.size() + 1);
    }
    return "<missing>";
  }

  TempDir dir_;
  SettingsTree logSettings_;  // the log writes every level
  std::unique_ptr<SettingsTree> settings_;
  std::unique_ptr<LauncherLogger> log_;
  platform::FaultEnv env_;
  struct Told {
    std::string text;
    BoxIcon icon;
  };
  std::vector<Told> told_;  // what the player was told, in order
  std::optional<test_support::ScopedWorkingDir> workingDir_;
  std::optional<test_support::ScopedReportLog> reportTo_;
  int quits_ = 0;
  int exitCode_ = -1;  // what the last quit was given
};

// The switches of the launcher's command line become the client's, in their fixed order and each
// under its own test; the log copy masks the secrets and the client receives them whole.
TEST_F(StartGameTest, CommandLineFollowsTheSettings) {
  struct Case {
    std::string launched;  // the launcher's own switches
    std::string added;     // what the client gets after the page's text
    std::string logged;    // the same in the log
  } cases[] = {
      {"", "", ""},
      {"/account:abc", "", ""},
      {"/account:abc /otp:123456", " /account:abc /otp:123456", " /account:abc /otp:********"},
      {"/imbc_login:1 /account:abc /password:s3cret", " /imbclogin /account:abc /password:s3cret",
       " /imbclogin /account:abc /password:********"},
      {"/imbc_login:2 /account:abc /password:s3cret", "", ""},
      {"/imbc_login:1 /password:s3cret", "", ""},
      {"/urf:1", "", ""},
      {"/urf:32", " /urf", " /urf"},
      {"/notenc:2", "", ""},
      {"/notenc:1 /winfps /UseOldFX:1", " /notenc /winfps /old_fx", " /notenc /winfps /old_fx"},
      {"/locale:ja_JP", "", ""},
      {"/check_digital_signer:0", " /check_digital_signer:0", " /check_digital_signer:0"},
      {"/gamexp_sid:", " /gamexp_sid:", " /gamexp_sid:"},
      // Every switch at once, given out of order: the output keeps the fixed order.
      {"/urf:32 /max_cam_dist:50 /fxtrails:2 /UseOldFX:1 /winfps:1 /notenc:1 /password:pw "
       "/imbc_login:1 "
       "/check_digital_signer:0 /gamexp_sid:g1 /country:JP /locale:ja /otp:99 /account:me /full "
       "/render:dx9",
       " /render:dx9 /full /account:me /otp:99 /locale:ja /country:JP /gamexp_sid:g1 "
       "/check_digital_signer:0"
       " /imbclogin /account:me /password:pw /notenc /winfps /old_fx /fxtrails:2 /max_cam_dist:50 "
       "/urf",
       " /render:dx9 /full /account:me /otp:******** /locale:ja /country:JP /gamexp_sid:g1 "
       "/check_digital_signer:0"
       " /imbclogin /account:me /password:******** /notenc /winfps /old_fx /fxtrails:2 "
       "/max_cam_dist:50 /urf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launched);
    FreshSettings();
    Launched(c.launched);
    StartGameRequest request = Request();
    const std::string page = request.launchArgument;
    const StartGameResult result = StartGame(env_, request);
    EXPECT_EQ(result.outcome, StartGameOutcome::Signalled);
    EXPECT_EQ(request.launchArgument, page + c.added);
    EXPECT_EQ(result.loggedCommandLine, "\"Kestrun.exe\" " + page + c.logged);
    EXPECT_EQ(RecordedArguments(), platform::SplitCommandLine("\"Kestrun.exe\" " + page + c.added));
    EXPECT_TRUE(result.report.empty());
  }
  EXPECT_EQ(quits_, static_cast<int>(std::size(cases)));
}

// check_digital_signer 1 runs the verification: the demo client is no signed PE image, and the
// default build names no signer, so the check refuses it before anything starts.
TEST_F(StartGameTest, SignatureCheckRunsOnlyWhenTheClientIsToldSo) {
#ifdef _WIN32
  const std::string refused = "The file \"Kestrun.exe\" is not signed.";  // a PE image here
#else
  const std::string refused = "Error is: 0x800b0003.";  // not a PE image
#endif
  Launched("/check_digital_signer:1");
  StartGameRequest request = Request();
  StartGameResult result = StartGame(env_, request);
  EXPECT_EQ(result.outcome, StartGameOutcome::SignatureFailed);
  EXPECT_EQ(result.childPid, -1);
  EXPECT_FALSE(std::filesystem::exists(Record()));

  settings_->SetString(kSignerNameKey, "Thornwix Games");
  StartGameRequest named = Request();
  result = StartGame(env_, named);
  EXPECT_EQ(result.outcome, StartGameOutcome::SignatureFailed);
  EXPECT_EQ(result.report, refused);
  EXPECT_FALSE(std::filesystem::exists(Record()));

  const std::string empty = "path or singer is empty. Process: Kestrun.exesigner: ";
  ASSERT_EQ(told_.size(), 2u);
  EXPECT_EQ(told_[0].text, ComposeSystemErrorText(platform::kErrorBadFormat, empty.c_str()));
  EXPECT_EQ(told_[0].icon, BoxIcon::Error);
  EXPECT_EQ(told_[1].text, ComposeSystemErrorText(platform::kErrorBadFormat, refused.c_str()));
  const std::string log = Log();
  EXPECT_NE(log.find("action: start game. failed verify digital sign.(" + empty + ")\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("action: start game. failed verify digital sign.(" + refused + ")\r\n"),
            std::string::npos);
  EXPECT_EQ(quits_, 2);
}

// A correctly signed client passes the check; the success sentence then is the detail of the
// next error box (a PE image does not run here, so the start fails and shows it).
TEST_F(StartGameTest, VerifiedClientCarriesTheReportIntoALaterError) {
  signing_test::TestPki pki(dir_.path());
  ASSERT_TRUE(pki.MakeRoot("root", "Virelda Test Root"));
  ASSERT_TRUE(
      pki.MakeLeaf("good", "root", "/CN=Thornwix Games", "1A2B3C4D5E6F708192A3B4C5D6E7F801"));
  ASSERT_TRUE(signing_test::WriteBytes(dir_ / "plain.exe", signing_test::MinimalPe(false)));
  ASSERT_TRUE(pki.Sign("good", dir_ / "plain.exe", dir_ / "Signed.exe"));
#ifndef _WIN32
  chmod((dir_ / "Signed.exe").c_str(), 0755);
#endif
  settings_->SetString(kSignerNameKey, "Thornwix Games");
  settings_->SetString(kSignerSerialKey, "1a:2b:3c:4d:5e:6f:70:81:92:a3:b4:c5:d6:e7:f8:01");
  settings_->SetString(kTrustBundleKey, dir_ / "root.crt");
  Launched("/check_digital_signer:1");
  // The image is a Windows program, started through Wine (any program stands for it here); the
  // system refuses the start.
  settings_->SetString(kWineKey, "/bin/sh");
  env_.Fail(platform::EnvCall::StartProcess, ENOEXEC, "*");
  StartGameRequest request = Request();
  request.executeFileName = "Signed.exe";
  const StartGameResult result = StartGame(env_, request);
  EXPECT_EQ(result.outcome, StartGameOutcome::SpawnFailed);
  const std::string success = "The file \"Signed.exe\" is signed and the signature was verified.";
  EXPECT_EQ(result.report, success);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].text, ComposeSystemErrorText(ENOEXEC, success.c_str()));
  EXPECT_NE(Log().find("action: start game. cmd: \"Signed.exe\" "), std::string::npos);
  EXPECT_EQ(quits_, 1);
}

TEST_F(StartGameTest, PidGateOpensItsTargetInsteadOfTheGame) {
  const std::string marker = dir_ / "gate-opened";
#ifdef _WIN32
  const std::string gate = dir_ / "gate.cmd";  // the shell opens it with the command processor
  ASSERT_TRUE(signing_test::WriteBytes(
      gate,
      "@echo opened> \"" + std::filesystem::path(marker).make_preferred().string() + "\"\r\n"));
#else
  const std::string gate = dir_ / "gate.sh";
  ASSERT_TRUE(signing_test::WriteBytes(gate, "#!/bin/sh\necho opened > '" + marker + "'\n"));
  chmod(gate.c_str(), 0755);
#endif
  struct Case {
    std::string launched;
    bool opens;
  } cases[] = {{"", true}, {"/pid:76", true}, {"/pid:77", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launched);
    FreshSettings();
    Launched(c.launched);
    std::filesystem::remove(marker);
    std::filesystem::remove(Record());
    StartGameRequest request = Request();
    request.checkPid = true;
    request.checkPidNumber = 77;
    request.checkPidTarget = gate;
    const StartGameResult result = StartGame(env_, request);
    if (c.opens) {
      EXPECT_EQ(result.outcome, StartGameOutcome::PidGateOpened);
      test_support::WaitUntil([&] { return std::filesystem::exists(marker); },
                              std::chrono::milliseconds(5000));
      EXPECT_TRUE(std::filesystem::exists(marker));
      EXPECT_FALSE(std::filesystem::exists(Record()));  // the game was not started
      EXPECT_TRUE(result.loggedCommandLine.empty());
    } else {
      EXPECT_EQ(result.outcome, StartGameOutcome::Signalled);
      EXPECT_TRUE(std::filesystem::exists(Record()));
    }
  }
  EXPECT_TRUE(told_.empty());

  // A target that cannot be opened is reported with the system's error and the target.
  StartGameRequest request = Request();
  request.checkPid = true;
  request.checkPidNumber = 5;
  request.checkPidTarget = dir_ / "no-such-page.html";
  EXPECT_EQ(StartGame(env_, request).outcome, StartGameOutcome::PidGateFailed);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].text, ComposeSystemErrorText(ENOENT, request.checkPidTarget.c_str()));
  EXPECT_EQ(quits_, 4);
}

TEST_F(StartGameTest, SignallingClientIsLaunched) {
  StartGameRequest request = Request("--delay-ms=100");
  const StartGameResult result = StartGame(env_, request);
  EXPECT_EQ(result.outcome, StartGameOutcome::Signalled);
  EXPECT_GT(result.childPid, 0);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(exitCode_, 0);
  // The client found the handshake descriptor and the launcher's path in its environment.
  EXPECT_NE(Recorded("runner"), "<unset>");
  EXPECT_EQ(Recorded("parent"), std::string(VIRELDA_BIN_DIR) + "/virelda-launcher");
  const std::string log = Log();
  for (const char* line : {"action: start game.\r\n", "action: start game. wait signal.\r\n",
                           "action: start game. set signal. launch successed.\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("timeout signal"), std::string::npos);
}

TEST_F(StartGameTest, ClientThatDoesNotSignalIsTerminated) {
#ifdef _WIN32
  GTEST_SKIP() << "the end of the POSIX pipe; the event has none (start_game_windows_test.cpp)";
#else
  const NoSignalCase cases[] = {
      {"--no-signal", 300, 1, true},        // keeps the channel open: ended after the wait
      {"--close-early", 30000, 1, false},   // closes it without a byte and runs on: ended at once
      {"--exit-early=3", 30000, 3, false},  // ends by itself without a byte: its own code stays
  };
  for (const NoSignalCase& c : cases) {
    SCOPED_TRACE(c.options);
    StartGameRequest request = Request(c.options);
    const auto start = std::chrono::steady_clock::now();
    const StartGameResult result = StartGame(env_, request, c.waitMs);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.outcome, StartGameOutcome::NotSignalled);
    EXPECT_EQ(result.childExitCode, c.exitCode);
    ASSERT_GT(result.childPid, 0);
    EXPECT_EQ(kill(result.childPid, 0), -1);  // gone and collected
    if (c.waitsItOut)
      EXPECT_GE(elapsed, std::chrono::milliseconds(c.waitMs));
    else
      EXPECT_LT(elapsed,
                std::chrono::milliseconds(c.waitMs));  // the end of the channel, not the wait
  }
  EXPECT_EQ(quits_, 3);
  EXPECT_EQ(exitCode_, 1);  // a start that failed is no success of the launcher either
  EXPECT_EQ(signing_test::CountOf(Log(), "action: start game. timeout signal. game exit.\r\n"), 3u);
  EXPECT_TRUE(told_.empty());
#endif
}

// A Windows client where Wine is missing: the player is told what is needed, nothing starts,
// and the launcher ends as a failed start (never with "Exec format error").
TEST_F(StartGameTest, AWindowsClientWithoutWineOrBridgeIsToldAndNothingStarts) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows starts a Windows client itself, without Wine";
#else
  std::filesystem::remove("Kestrun.exe");
  ASSERT_TRUE(signing_test::WriteBytes(dir_ / "Kestrun.exe", signing_test::MinimalPe(true)));
  chmod((dir_ / "Kestrun.exe").c_str(), 0755);
  settings_->SetString(kWineKey, "no-such-wine");
  StartGameRequest request = Request();
  StartGameResult result = StartGame(env_, request);
  EXPECT_EQ(result.outcome, StartGameOutcome::WineMissing);
  EXPECT_EQ(result.childPid, -1);
  EXPECT_EQ(exitCode_, 1);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].text, WineMissingSentence("Kestrun.exe"));
  EXPECT_NE(told_[0].text.find("sudo apt install wine"), std::string::npos);
  EXPECT_EQ(told_[0].icon, BoxIcon::Error);
  EXPECT_NE(Log().find("action: start game. failed: " + WineMissingSentence("Kestrun.exe")),
            std::string::npos);
  EXPECT_EQ(Log().find("wait signal"), std::string::npos);

  // Wine is there (any program stands for it) but the bridge is not installed beside the
  // launcher: the missing file is named.
  told_.clear();
  settings_->SetString(kWineKey, "/bin/sh");
  StartGameRequest elsewhere = Request();
  elsewhere.launcherPath = dir_ / "nowhere/virelda-launcher";
  result = StartGame(env_, elsewhere);
  EXPECT_EQ(result.outcome, StartGameOutcome::SpawnFailed);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].text, ComposeSystemErrorText(ENOENT, kWineBridgeFile));
  EXPECT_FALSE(std::filesystem::exists(Record()));
  EXPECT_EQ(quits_, 2);
#endif
}

TEST_F(StartGameTest, StartFailuresAreReported) {
  StartGameRequest missing = Request();
  missing.executeFileName = "Missing.exe";
  StartGameResult result = StartGame(env_, missing);
  EXPECT_EQ(result.outcome, StartGameOutcome::SpawnFailed);

  // Longer than 2047 characters: not started rather than cut.
  StartGameRequest tooLong = Request(std::string(2100, 'x'));
  result = StartGame(env_, tooLong);
  EXPECT_EQ(result.outcome, StartGameOutcome::CommandTooLong);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  // Exactly 2047 characters still starts.
  StartGameRequest limit = Request();
  const size_t base = std::string("\"Kestrun.exe\" ").size() + limit.launchArgument.size();
  limit.launchArgument += " " + std::string(kGameCommandLineLimit - base - 1, 'y');
  EXPECT_EQ(StartGame(env_, limit).outcome, StartGameOutcome::Signalled);

  ASSERT_EQ(told_.size(), 2u);
  EXPECT_EQ(told_[0].text, ComposeSystemErrorText(ENOENT, nullptr));
  EXPECT_EQ(told_[1].text, ComposeSystemErrorText(E2BIG, nullptr));
  EXPECT_EQ(quits_, 3);
}

// The system refuses to start the client: the player reads the reason, nothing runs, no
// handshake is waited for, and the launcher still quits once.
TEST_F(StartGameTest, RefusedProcessStartIsToldAndNothingRuns) {
  for (int error : {EACCES, ENOMEM, EAGAIN}) {
    SCOPED_TRACE(error);
    told_.clear();
    quits_ = 0;
    env_.Fail(platform::EnvCall::StartProcess, error, "\"Kestrun.exe\" *");
    StartGameRequest request = Request();
    const StartGameResult result = StartGame(env_, request);
    env_.ClearRules();
    EXPECT_EQ(result.outcome, StartGameOutcome::SpawnFailed);
    EXPECT_EQ(result.childPid, -1);
    EXPECT_EQ(result.failure.error(), platform::ErrnoError(error));
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_EQ(told_[0].text, ComposeSystemErrorText(error, nullptr));
    EXPECT_EQ(told_[0].icon, BoxIcon::Error);
    EXPECT_FALSE(std::filesystem::exists(Record()));
    EXPECT_EQ(Log().find("wait signal"), std::string::npos);
    EXPECT_EQ(quits_, 1);
  }
}

TEST_F(StartGameTest, UpdatedLauncherShowsItsMessageInstead) {
  StartGameRequest request = Request();
  request.launcherUpdated = true;
  request.launcherUpdateMessage = "Launcher upated. restart please.";
  EXPECT_EQ(StartGame(env_, request).outcome, StartGameOutcome::LauncherUpdated);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].text, "Launcher upated. restart please.");
  EXPECT_EQ(told_[0].icon, BoxIcon::Information);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  EXPECT_EQ(Log().find("action: start game."), std::string::npos);
  EXPECT_EQ(quits_, 1);
}

// Secrets reach the client and nothing else: not the log at any level, on success or failure.
TEST_F(StartGameTest, SecretsNeverReachTheLog) {
  Launched("/imbc_login:1 /account:abc /password:Pw-4711-secret /otp:Otp-0815-once");
  StartGameRequest ok = Request();
  EXPECT_EQ(StartGame(env_, ok).outcome, StartGameOutcome::Signalled);
  EXPECT_NE(signing_test::ReadBytes(Record()).find("/password:Pw-4711-secret"), std::string::npos);
  EXPECT_NE(signing_test::ReadBytes(Record()).find("/otp:Otp-0815-once"), std::string::npos);

  StartGameRequest missing = Request();
  missing.executeFileName = "Missing.exe";
  StartGame(env_, missing);
  settings_->SetString("check_digital_signer", "1");
  StartGameRequest verified = Request();
  StartGame(env_, verified);
  // The page's own text may carry them too.
  StartGameRequest fromPage = Request("/password:Pw-4711-secret");
  StartGame(env_, fromPage);

  const std::string log = Log();
  EXPECT_NE(log.find("/password:********"), std::string::npos);
  EXPECT_NE(log.find("/otp:********"), std::string::npos);
  EXPECT_EQ(log.find("Pw-4711"), std::string::npos);
  EXPECT_EQ(log.find("Otp-0815"), std::string::npos);
}

// The page's text is masked as part of the composed command line: a secret switch is found
// wherever the client would see it as an argument of its own (first, after a tab, quoted, any
// letter case), and its whole argument is masked, while the client still receives it whole.
TEST_F(StartGameTest, SecretsInThePageTextAreMaskedWhereverTheyStand) {
  struct Case {
    std::string page;    // the page's text, before the client's recording option
    std::string logged;  // how it reads in the logged command line
  } cases[] = {
      {"/password:Pw-4711-secret", "/password:********"},
      {"/OTP:Pw-4711-secret", "/OTP:********"},
      {"\t/otp:Pw-4711-secret", "\t/otp:********"},
      {"x\t/Password:Pw-4711-secret\t/y", "x\t/Password:********\t/y"},
      {"\"/password:Pw-4711 secret\"", "\"/password:********"},
      {"\"x /otp:Pw-4711 secret\"", "\"x /otp:********"},
      {"/pass\"word:Pw-4711\"", "/pass\"word:********"},
      {"/otp:", "/otp:********"},
      // Not a secret switch: kept as is.
      {"/passwords:abc x/otp:def", "/passwords:abc x/otp:def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::filesystem::remove(Record());
    StartGameRequest request = Request();
    const std::string rest = " --record=" + Record();
    request.launchArgument = c.page + rest;
    const StartGameResult result = StartGame(env_, request);
    EXPECT_EQ(result.outcome, StartGameOutcome::Signalled);
    EXPECT_EQ(result.loggedCommandLine, "\"Kestrun.exe\" " + c.logged + rest);
    EXPECT_EQ(RecordedArguments(), platform::SplitCommandLine("\"Kestrun.exe\" " + c.page + rest));
  }
  EXPECT_EQ(Log().find("Pw-4711"), std::string::npos);
}

// ---- Windows clients through Wine ----

// The Windows build of the demo client installed as "Kestrun.exe", started through the real Wine
// and the bridge. Skipped, with the reason, where Wine or the Windows build is missing.
class WineStartTest : public StartGameTest {
 protected:
  void SetUp() override {
    StartGameTest::SetUp();
    if (HasFatalFailure()) return;
#ifdef _WIN32
    GTEST_SKIP() << "Windows starts a Windows client itself: there is no Wine bridge";
#else
    if (FindWine(*settings_).empty()) GTEST_SKIP() << "no Wine (scripts/setup.sh installs it)";
    const std::string client = std::string(VIRELDA_BIN_DIR) + "/windows/virelda-demo-client.exe";
    if (!std::filesystem::exists(client))
      GTEST_SKIP() << "the Windows demo client was not built (no mingw-w64)";
    std::filesystem::remove("Kestrun.exe");
    std::filesystem::copy_file(client, dir_ / "Kestrun.exe");
#endif
  }

  // Whether a process that was handed `marker` on its command line still runs.
  static bool Running(const std::string& marker) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = signing_test::ReadBytes((entry.path() / "cmdline").string());
      if (cmdline.find(marker) != std::string::npos) return true;
    }
    return false;
  }
  bool Ends(const std::string& marker) {
    return test_support::WaitUntil([&] { return !Running(marker); },
                                   std::chrono::milliseconds(20000));
  }
};

TEST_F(WineStartTest, ASignallingClientStartsThroughTheBridgeAndRunsOn) {
  StartGameRequest request = Request("--delay-ms=100 --stay-ms=3000 \"two words\"");
  const std::string commandLine = "\"Kestrun.exe\" " + request.launchArgument;
  const StartGameResult result = StartGame(env_, request);
  EXPECT_EQ(result.outcome, StartGameOutcome::Signalled) << Log();
  EXPECT_EQ(exitCode_, 0);
  // The client runs on after the launcher is done, and ends by itself.
  EXPECT_TRUE(Running(Record()));
  EXPECT_TRUE(Ends(Record()));
  // It got its command line as the launcher would have started it, the bridge's event in
  // E + "_RUNNER" and the launcher's path as Windows names it in E + "_PARENT".
  EXPECT_EQ(RecordedArguments(), platform::SplitCommandLine(commandLine));
  const std::string runner = Recorded("runner");
  EXPECT_FALSE(runner.empty());
  EXPECT_EQ(runner.find_first_not_of("0123456789"), std::string::npos) << runner;
  const std::string parent = Recorded("parent");
  EXPECT_EQ(parent.substr(1, 2), ":\\") << parent;
  EXPECT_EQ(parent.substr(parent.size() - 17), "\\virelda-launcher") << parent;
  const std::string log = Log();
  EXPECT_NE(log.find("action: start game. through wine: "), std::string::npos);
  EXPECT_NE(log.find("action: start game. set signal. launch successed."), std::string::npos);
}

TEST_F(WineStartTest, AClientThatDoesNotSignalIsEndedAndAnEarlyEndIsSeenAtOnce) {
  const NoSignalCase cases[] = {
      {"--no-signal", 2000, 1, true},       // the bridge ends it after the wait, with code 1
      {"--exit-early=3", 60000, 3, false},  // ends by itself: seen at once, its code kept
  };
  for (const NoSignalCase& c : cases) {
    SCOPED_TRACE(c.options);
    std::filesystem::remove(Record());
    StartGameRequest request = Request(c.options);
    const auto start = std::chrono::steady_clock::now();
    const StartGameResult result = StartGame(env_, request, c.waitMs);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.outcome, StartGameOutcome::NotSignalled) << Log();
    EXPECT_EQ(result.childExitCode, c.exitCode);
    EXPECT_EQ(exitCode_, 1);
    EXPECT_TRUE(std::filesystem::exists(Record()));  // it did start
    EXPECT_TRUE(Ends(Record()));
    if (c.waitsItOut) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(c.waitMs));
    } else {
      EXPECT_LT(elapsed, std::chrono::milliseconds(c.waitMs / 2));  // not the minute
    }
  }
  const std::string log = Log();
  EXPECT_NE(log.find("action: start game. the game client ended (exit code 3) without a signal."),
            std::string::npos);
  EXPECT_NE(log.find("action: start game. timeout signal. game exit."), std::string::npos);
}

// check_digital_signer verifies the Windows client's own signature before Wine starts it.
TEST_F(WineStartTest, TheSignatureIsCheckedBeforeWineStarts) {
  signing_test::TestPki pki(dir_.path());
  ASSERT_TRUE(pki.MakeRoot("root", "Virelda Test Root"));
  ASSERT_TRUE(
      pki.MakeLeaf("good", "root", "/CN=Thornwix Games", "1A2B3C4D5E6F708192A3B4C5D6E7F801"));
  ASSERT_TRUE(pki.Sign("good", dir_ / "Kestrun.exe", dir_ / "Signed.exe"));
  std::string tampered = signing_test::ReadBytes(dir_ / "Signed.exe");
  ASSERT_GT(tampered.size(), 0x1000u);
  tampered[0x800] = static_cast<char>(tampered[0x800] ^ 0x01);  // in the code, not the signature
  ASSERT_TRUE(signing_test::WriteBytes(dir_ / "Tampered.exe", tampered));
  settings_->SetString(kSignerNameKey, "Thornwix Games");
  settings_->SetString(kSignerSerialKey, "1A2B3C4D5E6F708192A3B4C5D6E7F801");
  settings_->SetString(kTrustBundleKey, dir_ / "root.crt");
  Launched("/check_digital_signer:1");

  StartGameRequest signedRequest = Request();
  signedRequest.executeFileName = "Signed.exe";
  StartGameResult result = StartGame(env_, signedRequest);
  EXPECT_EQ(result.outcome, StartGameOutcome::Signalled) << Log();
  EXPECT_EQ(result.report, "The file \"Signed.exe\" is signed and the signature was verified.");
  EXPECT_TRUE(std::filesystem::exists(Record()));

  std::filesystem::remove(Record());
  StartGameRequest tamperedRequest = Request();
  tamperedRequest.executeFileName = "Tampered.exe";
  result = StartGame(env_, tamperedRequest);
  EXPECT_EQ(result.outcome, StartGameOutcome::SignatureFailed);
  EXPECT_EQ(result.childPid, -1);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  EXPECT_NE(Log().find("action: start game. failed verify digital sign."), std::string::npos);
  EXPECT_EQ(exitCode_, 1);
}

TEST(ParseSignerSerial, AcceptsThirtyTwoHexDigits) {
  EXPECT_EQ(ParseSignerSerial("1A2B3C4D5E6F708192A3B4C5D6E7F801"),
            signing_test::HexBytes("1A2B3C4D5E6F708192A3B4C5D6E7F801"));
  EXPECT_EQ(ParseSignerSerial("1a 2b 3c 4d 5e 6f 70 81 92 a3 b4 c5 d6 e7 f8 01"),
            signing_test::HexBytes("1A2B3C4D5E6F708192A3B4C5D6E7F801"));
  for (const char* bad :
       {"", "1A2B", "1A2B3C4D5E6F708192A3B4C5D6E7F8011", "1A2B3C4D5E6F708192A3B4C5D6E7F80Z",
        "1A2B3C4D5E6F708192A3B4C5D6E7F8010"}) {
    EXPECT_TRUE(ParseSignerSerial(bad).empty()) << bad;
  }
}

}  // namespace

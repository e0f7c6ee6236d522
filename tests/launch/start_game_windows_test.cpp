// The game start on Windows, under wine64, with the Windows build of the demo client as
// "Kestrun.exe": the handshake is the inheritable auto-reset event whose handle value the client
// reads from kestrun.exe_RUNNER. Linux's start tests (start_game_test.cpp) cover the rest of the
// start's rules with the POSIX pipe; these cover what the event changes and the signature check
// through the system's trust provider before a real start.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "config/launcher_log.h"
#include "config/settings_tree.h"
#include "launch/signer_config.h"
#include "launch/start_game.h"
#include "platform/fault_env.h"
#include "platform/process.h"
#include "tests/support/process_guards.h"
#include "tests/support/temp_folder.h"

// Last: it brings <windows.h>, whose macros would rename the environment calls above.
#include "signing_fixture.h"

using namespace config;
using namespace launch;

namespace {

class StartGameOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::copy_file(std::string(VIRELDA_BIN_DIR) + "/virelda-demo-client.exe",
                               dir_ / "Kestrun.exe");
    workingDir_.emplace(dir_.path());
    logSettings_.SetInt("logging.level", 1);
    log_ = std::make_unique<LauncherLogger>(dir_ / "launcher.log", &logSettings_);
  }
  void TearDown() override { workingDir_.reset(); }

  StartGameRequest Request(const std::string& clientOptions = "") {
    StartGameRequest request;
    request.launchArgument = "--record=" + Record() +
                             (clientOptions.empty() ? "" : " " + clientOptions) +
                             " /auth_ip:127.0.0.1 /auth_port:3516";
    request.log = log_.get();
    request.settings = &settings_;
    request.launcherPath = "C:/Games/Virelda/virelda-launcher.exe";
    request.tell = [this](const PlayerNotice&) { ++told_; };
    request.quit = [this](int exitCode) {
      ++quits_;
      exitCode_ = exitCode;
    };
    return request;
  }

  std::string Record() const { return dir_ / "client.txt"; }
  std::string Log() const { return signing_test::ReadBytes(dir_ / "launcher.log"); }
  std::string Recorded(const std::string& what) const {
    std::istringstream in(signing_test::ReadBytes(Record()));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind(what + ":", 0) == 0) return line.substr(what.size() + 1);
    }
    return "<missing>";
  }
  std::vector<std::string> RecordedArguments() const {
    std::vector<std::string> args;
    std::istringstream in(signing_test::ReadBytes(Record()));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("arg:", 0) == 0) args.push_back(line.substr(4));
    }
    return args;
  }

  test_support::TempDir dir_;
  // The variables the start sets stay in this process: each test puts them back.
  test_support::ScopedEnvironmentVariable runner_{"kestrun.exe_RUNNER"};
  test_support::ScopedEnvironmentVariable parent_{"kestrun.exe_PARENT"};
  std::optional<test_support::ScopedWorkingDir> workingDir_;
  SettingsTree logSettings_;
  SettingsTree settings_;
  std::unique_ptr<LauncherLogger> log_;
  platform::FaultEnv env_;
  int told_ = 0;
  int quits_ = 0;
  int exitCode_ = -1;
};

// The client finds the event's handle value and the launcher's path in its environment, sets the
// event, and receives its arguments as the launcher composed them (secrets whole; masked in the
// log only).
TEST_F(StartGameOnWindows, SignallingClientFindsTheEventAndItsArguments) {
  settings_.ImportCommandLine("launcher.exe /imbc_login:1 /account:abc /password:s3cret /urf:32");
  StartGameRequest request = Request("--delay-ms=100");
  const StartGameResult result = StartGame(env_, request);
  EXPECT_EQ(result.outcome, StartGameOutcome::Signalled);
  EXPECT_GT(result.childPid, 0);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(exitCode_, 0);
  EXPECT_EQ(told_, 0);

  const std::string runner = Recorded("runner");
  ASSERT_FALSE(runner.empty());
  EXPECT_EQ(runner.find_first_not_of("0123456789"), std::string::npos) << runner;
  EXPECT_NE(std::strtoull(runner.c_str(), nullptr, 10), 0u);
  EXPECT_EQ(Recorded("parent"), "C:/Games/Virelda/virelda-launcher.exe");
  EXPECT_EQ(RecordedArguments(),
            platform::SplitCommandLine("\"Kestrun.exe\" " + request.launchArgument));
  EXPECT_NE(request.launchArgument.find(" /imbclogin /account:abc /password:s3cret /urf"),
            std::string::npos);

  const std::string log = Log();
  for (const char* line : {"action: start game.\r\n", "action: start game. wait signal.\r\n",
                           "action: start game. set signal. launch successed.\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("/password:********"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// An event has no end a client could close: whatever the client does short of setting it, the
// launcher waits the whole time, then ends the client with exit code 1 (a client that had already
// ended keeps its own code).
TEST_F(StartGameOnWindows, ClientThatDoesNotSignalIsEndedAfterTheWait) {
  struct Case {
    std::string options;
    int exitCode;
  } cases[] = {
      {"--no-signal", 1},
      {"--close-early", 1},
      {"--exit-early=3", 3},
  };
  constexpr int kWaitMs = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    StartGameRequest request = Request(c.options);
    const auto start = std::chrono::steady_clock::now();
    const StartGameResult result = StartGame(env_, request, kWaitMs);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs));
    EXPECT_EQ(result.outcome, StartGameOutcome::NotSignalled);
    EXPECT_EQ(result.childExitCode, c.exitCode);
    EXPECT_EQ(exitCode_, 1);
  }
  EXPECT_EQ(quits_, 3);
  EXPECT_EQ(signing_test::CountOf(Log(), "action: start game. timeout signal. game exit.\r\n"), 3u);
}

TEST_F(StartGameOnWindows, MissingClientIsReportedAndNothingIsWaitedFor) {
  StartGameRequest request = Request();
  request.executeFileName = "Missing.exe";
  const StartGameResult result = StartGame(env_, request);
  EXPECT_EQ(result.outcome, StartGameOutcome::SpawnFailed);
  EXPECT_EQ(result.childPid, -1);
  EXPECT_FALSE(result.failure.ok());
  EXPECT_EQ(told_, 1);
  EXPECT_EQ(exitCode_, 1);
  EXPECT_EQ(Log().find("wait signal"), std::string::npos);
}

// The client's signature is checked by the system's trust provider before the start: the demo
// client as built is not signed and is refused; signed with the expected certificate of a root
// the settings trust, it starts and signals.
TEST_F(StartGameOnWindows, SignatureIsCheckedBeforeTheStart) {
  settings_.ImportCommandLine("launcher.exe /check_digital_signer:1");
  settings_.SetString(kSignerNameKey, "Thornwix Games");
  settings_.SetString(kSignerSerialKey, "1A2B3C4D5E6F708192A3B4C5D6E7F801");
  settings_.SetString(kTrustBundleKey, dir_ / "root.crt");

  StartGameRequest unsigned_ = Request();
  StartGameResult result = StartGame(env_, unsigned_);
  EXPECT_EQ(result.outcome, StartGameOutcome::SignatureFailed);
  EXPECT_EQ(result.report, "The file \"Kestrun.exe\" is not signed.");
  EXPECT_FALSE(std::filesystem::exists(Record()));

  signing_test::TestPki pki(dir_.path());
  ASSERT_TRUE(pki.MakeRoot("root", "Virelda Test Root"));
  ASSERT_TRUE(
      pki.MakeLeaf("good", "root", "/CN=Thornwix Games", "1A2B3C4D5E6F708192A3B4C5D6E7F801"));
  ASSERT_TRUE(pki.Sign("good", dir_ / "Kestrun.exe", dir_ / "Signed.exe"));
  StartGameRequest signed_ = Request();
  signed_.executeFileName = "Signed.exe";
  result = StartGame(env_, signed_);
  EXPECT_EQ(result.outcome, StartGameOutcome::Signalled);
  EXPECT_EQ(result.report, "The file \"Signed.exe\" is signed and the signature was verified.");

  // The same file when the settings trust another root: refused, and nothing starts.
  ASSERT_TRUE(pki.MakeRoot("stranger", "Stranger Root"));
  settings_.SetString(kTrustBundleKey, dir_ / "stranger.crt");
  std::filesystem::remove(Record());
  StartGameRequest refused = Request();
  refused.executeFileName = "Signed.exe";
  result = StartGame(env_, refused);
  EXPECT_EQ(result.outcome, StartGameOutcome::SignatureFailed);
  EXPECT_EQ(result.report, "Error is: 0x800b010a.");
  EXPECT_FALSE(std::filesystem::exists(Record()));
  EXPECT_EQ(quits_, 3);
}

}  // namespace

#endif  // _WIN32

// Signed releases with the real pieces: virelda-mkrelease signs, virelda-patchd and a python
// http.server mirror serve, the update scanner and the download handler install into a game
// folder, with and without `update.public_key`.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apply/update_applier.h"
#include "apply/game_path.h"
#include "app/engine_wiring.h"
#include "apply/archive_slot.h"
#include "apply/version_stamps.h"
#include "platform/env.h"
#include "app/startup_sources.h"
#include "config/settings_tree.h"
#include "patch/update_scanner.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "server/manifest_writer.h"
#include "server/release_model.h"
#include "tests/e2e/apply_servers.h"
#include "tests/support/recording_log.h"
#include "tests/support/process_guards.h"
#include "tests/support/temp_folder.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/settings_guards.h"
#include "tests/support/system_network.h"

using namespace apply;
using namespace config;
using namespace patch;

namespace {

namespace fs = std::filesystem;

constexpr const char* kApp = "DEMO";
constexpr const char* kLauncher = "virelda-launcher";

std::string ReadAll(const std::string& path) {
  std::string out;
  return platform::ReadFile(path, out) ? out : std::string("<missing>");
}

// Same size and byte sum, other bytes: the byte-sum checks of the protocol cannot tell.
void SwapBytes(const std::string& path) {
  std::string bytes = ReadAll(path);
  ASSERT_GT(bytes.size(), 2u);
  ASSERT_NE(bytes[0], bytes[1]);
  std::swap(bytes[0], bytes[1]);
  ASSERT_TRUE(platform::WriteFile(path, bytes));
}

class SignedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    key_ = root_ + "/release-key.pem";
    otherKey_ = root_ + "/other-key.pem";
    for (const char* d : {"build/main", "build/tools", "release/mirror", "install"})
      fs::create_directories(root_ + "/" + d);
    workingDir_.emplace(root_ + "/install");

    ASSERT_EQ(MkRelease({"--gen-key", key_}), 0);
    ASSERT_EQ(MkRelease({"--gen-key", otherKey_}), 0);
    publicKey_ = ReadAll(key_ + ".pub");

    ASSERT_TRUE(
        platform::WriteFile(root_ + "/build/main/menu.txt", "New Game\n" + std::string(900, 'm')));
    ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/x.dll", dllV1_));
    ASSERT_TRUE(platform::WriteFile(root_ + "/build/tools/" + std::string(kLauncher), launcherV1_));
    mirror_ =
        std::make_unique<apply_e2e::HttpMirror>(root_ + "/release/mirror", root_ + "/http.log");
    ASSERT_GT(mirror_->port(), 0);
    mirrorText_ = "'http'127.0.0.1:" + std::to_string(mirror_->port());
    ASSERT_EQ(Publish("main", 1), 0);
    ASSERT_EQ(Publish("tools", 1), 0);
    patchd_ = std::make_unique<apply_e2e::PatchServerProcess>(root_ + "/release", root_);
    ASSERT_GT(patchd_->port(), 0) << patchd_->Output();

    scanner_.SetLoggingHandler(&log_);
    handler_.log = &scanner_;
    handler_.tell = app::TellPlayerIn(boxes_);
    handler_.launcherFileName = kLauncher;
    scanner_.SetDownloadHandler(&handler_);
    SetGamePath("./");
    LauncherUpdated = false;
    handler_.Init();
    publicKeySetting_.emplace(test_support::ScopedSetting::Text("update.public_key", publicKey_));
  }

  void TearDown() override {
    publicKeySetting_.reset();
    scanner_.Cancel();
    DestroySharedArchive();
    patchd_.reset();
    mirror_.reset();
    workingDir_.reset();
  }

  static void SetKey(const std::string& text) {
    SettingsTree::Instance().SetString("update.public_key", text);
  }

  int MkRelease(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(VIRELDA_BIN_DIR) + "/virelda-mkrelease");
    return apply_e2e::RunProgram(args, root_ + "/mkrelease.log");
  }

  // Publishes build/<which> as version `version` of its form, signed with the release key.
  int Publish(const std::string& which, int version) {
    std::vector<std::string> args = {
        "--app",      which == "tools" ? std::string(kApp) + "_TOOLS" : kApp,
        "--version",  std::to_string(version),
        "--build",    root_ + "/build/" + which,
        "--mirror",   mirrorText_,
        "--sign-key", key_};
    if (which == "tools") args.insert(args.end(), {"--launcher", kLauncher});
    args.push_back(root_ + "/release");
    return MkRelease(args);
  }

  ScannerState WaitIdle() { return scanner_test::WaitUntilIdle(scanner_, 60000); }

  void ReadStamps() {
    InstalledMainVersion = ReadVersionStamp(platform::Env::Default(), kMainVersionStamp);
    InstalledLauncherVersion = ReadVersionStamp(platform::Env::Default(), kLauncherVersionStamp);
    InstalledLocalVersion = ReadVersionStamp(platform::Env::Default(), kLocalVersionStamp);
  }

  // One query: the state it ended in.
  ScannerState QueryState() {
    ReadStamps();
    scanner_.StartQueryPatchInfo({kApp, "127.0.0.1", kLauncher, patchd_->port()});
    return WaitIdle();
  }
  // One query that must succeed; the file list it found.
  void Query() { ASSERT_EQ(QueryState(), UpdateScanner::STATE_QUERY_DONE) << log_.Dump(); }
  // Downloads what the last query or check found: the state the run ended in.
  ScannerState Download() {
    scanner_.StartDownload();
    return WaitIdle();
  }
  // Query and download until nothing is left: false when a run fails.
  bool UpdateFully() {
    for (int pass = 0; pass < 4; ++pass) {
      LauncherUpdated = false;
      if (QueryState() != UpdateScanner::STATE_QUERY_DONE) return false;
      if (scanner_.GetFileCount() == 0) return true;
      if (Download() != UpdateScanner::STATE_COMPLETED) return false;
    }
    return false;
  }
  // A checking run; the names it queued for recovery.
  std::vector<std::string> Check() {
    handler_.Init();
    ReadStamps();
    scanner_.StartChecking({kApp, "127.0.0.1", kLauncher, patchd_->port()});
    EXPECT_EQ(WaitIdle(), UpdateScanner::STATE_CHECK_DONE) << log_.Dump();
    std::vector<std::string> names;
    for (const PatchFileEntry& e : scanner_.GetFileList()) names.push_back(e.fileName);
    return names;
  }
  // The patch server reads its lists when it starts.
  void RestartPatchServer() {
    patchd_.reset();
    fs::remove(root_ + "/patchd.ports");  // the new server writes its own port
    patchd_ = std::make_unique<apply_e2e::PatchServerProcess>(root_ + "/release", root_);
    ASSERT_GT(patchd_->port(), 0) << patchd_->Output();
  }
  std::string Mirror(const std::string& path) const { return root_ + "/release/mirror/" + path; }

  test_support::TempDir temp_{"virelda-signing-e2e"};  // removed after everything else
  std::string root_;
  std::string key_, otherKey_;
  std::string publicKey_;
  std::string mirrorText_;
  const std::string launcherV1_ = "#!launcher v1\n" + std::string(600, 'L');
  const std::string dllV1_ = "MZ library v1" + std::string(300, '\1');
  const std::string dllV2_ = "MZ library v2" + std::string(300, '\2');
  std::unique_ptr<apply_e2e::HttpMirror> mirror_;
  std::unique_ptr<apply_e2e::PatchServerProcess> patchd_;
  platform::ScriptedMessageBoxHost boxes_;
  std::optional<test_support::ScopedWorkingDir> workingDir_;
  std::optional<test_support::ScopedSetting> publicKeySetting_;
  test_support::RecordingLog log_;
  UpdateScanner scanner_{platform::Env::Default(), test_support::SystemNetwork()};
  UpdateApplier handler_{platform::Env::Default()};
};

}  // namespace

TEST_F(SignedUpdate, InstallsAndUpdatesButNeverWritesASwappedFile) {
  ASSERT_TRUE(UpdateFully()) << "error " << scanner_.GetProgress().error << "\n" << log_.Dump();
  EXPECT_EQ(ReadAll(kLauncher), launcherV1_);
  EXPECT_EQ(ReadAll("x.dll"), dllV1_);
  EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), 1);

  // Version 2: a new library and a new launcher, each swapped on the mirror after signing.
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/x.dll", dllV2_));
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/tools/" + std::string(kLauncher),
                                  "#!launcher v2\n" + std::string(600, 'K')));
  ASSERT_EQ(Publish("main", 2), 0);
  ASSERT_EQ(Publish("tools", 2), 0);
  RestartPatchServer();
  const std::string goodLauncher = ReadAll(Mirror("tools/2/") + kLauncher);
  const std::string goodDll = ReadAll(Mirror("2/x.dll"));
  SwapBytes(Mirror("tools/2/") + kLauncher);
  SwapBytes(Mirror("2/x.dll"));

  // The launcher's own update is refused as a damaged download and the running one stays.
  Query();
  ASSERT_EQ(scanner_.GetFileCount(), 1);
  EXPECT_EQ(Download(), UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner_.GetProgress().error, UpdateScanner::ERROR_INVALID_FILE);
  EXPECT_NE(
      log_.Dump().find(std::string("3 ") + kLauncher + " file checksum after failed. receive: "),
      std::string::npos)
      << log_.Dump();
  EXPECT_EQ(ReadAll(kLauncher), launcherV1_);
  EXPECT_FALSE(fs::exists(std::string(kLauncher) + ".new"));
  EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kLauncherVersionStamp), 1);

  // With the launcher restored, the game update is refused at the library the same way.
  ASSERT_TRUE(platform::WriteFile(Mirror("tools/2/") + kLauncher, goodLauncher));
  LauncherUpdated = false;
  Query();
  ASSERT_EQ(Download(), UpdateScanner::STATE_COMPLETED) << log_.Dump();
  EXPECT_NE(ReadAll(kLauncher), launcherV1_);
  Query();
  ASSERT_EQ(scanner_.GetFileCount(), 1);
  log_.Clear();
  EXPECT_EQ(Download(), UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner_.GetProgress().error, UpdateScanner::ERROR_INVALID_FILE);
  EXPECT_NE(log_.Dump().find("3 x.dll file checksum after failed. receive: "), std::string::npos)
      << log_.Dump();
  EXPECT_EQ(ReadAll("x.dll"), dllV1_);
  EXPECT_FALSE(fs::exists("x.dll.new"));
  EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), 1);
  // The installation of version 1 still checks clean.
  EXPECT_TRUE(Check().empty()) << log_.Dump();

  // A recovery download goes through the same check: damaged locally, swapped on the mirror.
  ASSERT_TRUE(platform::WriteFile(Mirror("2/x.dll"), goodDll));
  ASSERT_TRUE(UpdateFully()) << log_.Dump();
  EXPECT_EQ(ReadAll("x.dll"), dllV2_);
  ASSERT_TRUE(platform::WriteFile("x.dll", "MZ damaged"));
  SwapBytes(Mirror("2/x.dll"));
  ASSERT_EQ(Check(), std::vector<std::string>{"x.dll"});
  EXPECT_EQ(Download(), UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner_.GetProgress().error, UpdateScanner::ERROR_INVALID_FILE);
  EXPECT_EQ(ReadAll("x.dll"), "MZ damaged");
  ASSERT_TRUE(platform::WriteFile(Mirror("2/x.dll"), goodDll));
  ASSERT_EQ(Check(), std::vector<std::string>{"x.dll"});
  EXPECT_EQ(Download(), UpdateScanner::STATE_COMPLETED) << log_.Dump();
  EXPECT_EQ(ReadAll("x.dll"), dllV2_);
  EXPECT_TRUE(boxes_.Shown().empty());
}

TEST_F(SignedUpdate, WithoutAKeyInstallsExactlyAsBeforeEvenWhatASigningLauncherRefuses) {
  SettingsTree::Instance().Remove("update.public_key");  // no setting at all: an empty one refuses
  SwapBytes(Mirror("1/x.dll"));
  ASSERT_TRUE(UpdateFully()) << log_.Dump();
  EXPECT_EQ(ReadAll(kLauncher), launcherV1_);
  EXPECT_NE(ReadAll("x.dll"), dllV1_);  // the byte sums cannot tell
  EXPECT_EQ(ReadAll("x.dll").size(), dllV1_.size());
  EXPECT_EQ(log_.Dump().find("Release check"), std::string::npos) << log_.Dump();
  EXPECT_TRUE(Check().empty()) << log_.Dump();
}

TEST_F(SignedUpdate, RefusedManifestsEndTheRunBeforeAnythingIsWritten) {
  ASSERT_TRUE(UpdateFully()) << log_.Dump();
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/x.dll", dllV2_));
  ASSERT_EQ(Publish("main", 2), 0);
  RestartPatchServer();
  const std::string pristine = root_ + "/pristine";
  fs::copy(root_ + "/release/mirror", pristine, fs::copy_options::recursive);

  const auto copyPair = [&](const std::string& from, const std::string& to) {
    fs::copy_file(Mirror(from), Mirror(to), fs::copy_options::overwrite_existing);
    fs::copy_file(Mirror(from + ".sig"), Mirror(to + ".sig"), fs::copy_options::overwrite_existing);
  };
  const struct {
    const char* name;
    std::function<void()> damage;
    std::string reason;
  } cases[] = {
      {"replayed older manifest", [&] { copyPair("1.manifest", "2.manifest"); },
       "the mirror's manifest is the one of DEMO version 1"},
      {"rollback below the installed version",
       [&] {  // an installation at 3 offered version 2
         ScanTarget target = scanner_.target();
         target.mainVersion = 3;
         scanner_.SetTarget(target);
       },
       "version 2 is below the installed version 3 (rollback refused)"},
      {"expired",
       [&] {
         // virelda-mkrelease refuses a past expiry; the library signs what an old run left.
         server::SigningKey key;
         server::FormRelease form;
         bool found = false;
         std::string error;
         std::vector<std::string> written;
         ASSERT_TRUE(key.Load(key_, error)) << error;
         ASSERT_TRUE(server::LoadFormRelease(root_ + "/release", kApp, form, found, error) && found)
             << error;
         ASSERT_TRUE(
             server::SignPublishedVersion(root_ + "/release", form, 2, 1000, key, written, error))
             << error;
       },
       "expired (valid until 1000"},
      {"signed by another key",
       [&] {
         ASSERT_EQ(MkRelease({"--app", kApp, "--resign", "--version", "2", "--sign-key", otherKey_,
                              root_ + "/release"}),
                   0);
       },
       "the signature does not verify with any key of update.public_key"},
      {"truncated signature", [&] { fs::resize_file(Mirror("2.manifest.sig"), 63); },
       "the signature does not verify"},
      {"manifest of another form", [&] { copyPair("tools/1.manifest", "2.manifest"); },
       "the mirror's manifest is the one of DEMO_TOOLS version 1"},
      {"unsigned release",
       [&] {
         fs::remove(Mirror("2.manifest"));
         fs::remove(Mirror("2.manifest.sig"));
       },
       "2.manifest cannot be fetched (-4 - 404); the release is not signed"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ + "/release/mirror");
    fs::copy(pristine, root_ + "/release/mirror", fs::copy_options::recursive);
    log_.Clear();
    Query();
    ASSERT_EQ(scanner_.GetFileCount(), 1) << c.name;
    c.damage();
    EXPECT_EQ(Download(), UpdateScanner::STATE_ERROR) << c.name;
    EXPECT_EQ(scanner_.GetProgress().error, UpdateScanner::ERROR_DOWNLOAD) << c.name;
    const std::string log = log_.Dump();
    EXPECT_NE(log.find("3 Release check failed: [DEMO] x.dll: release manifest of DEMO version "),
              std::string::npos)
        << c.name << "\n"
        << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(ReadAll("x.dll"), dllV1_) << c.name;
    EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), 1) << c.name;
  }
  // The same release, undamaged, updates.
  fs::remove_all(root_ + "/release/mirror");
  fs::copy(pristine, root_ + "/release/mirror", fs::copy_options::recursive);
  ASSERT_TRUE(UpdateFully()) << log_.Dump();
  EXPECT_EQ(ReadAll("x.dll"), dllV2_);
}

TEST_F(SignedUpdate, AnInvalidKeySettingInstallsNothing) {
  SetKey("not a key");
  // The query already refuses: it cannot check what the server offers.
  ReadStamps();
  scanner_.StartQueryPatchInfo({kApp, "127.0.0.1", kLauncher, patchd_->port()});
  EXPECT_EQ(WaitIdle(), UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner_.GetProgress().error, UpdateScanner::ERROR_DOWNLOAD);
  EXPECT_NE(log_.Dump().find("3 Release check failed: update.public_key is invalid"),
            std::string::npos)
      << log_.Dump();
  EXPECT_FALSE(fs::exists(kLauncher));
}

// The key as the launcher's start-up reads it from launcher.opt: the line virelda-mkrelease
// prints is the line the file takes, a line the reader cannot read is logged with the file and
// its number while the next line is still read, and a key that is present but empty refuses.
TEST_F(SignedUpdate, KeySettingInLauncherOptFailsClosed) {
  const std::string printedKey = root_ + "/printed-key.pem";
  ASSERT_EQ(MkRelease({"--gen-key", printedKey}), 0);
  std::string printed;
  {
    const std::string output = ReadAll(root_ + "/mkrelease.log");
    size_t at = output.find("S:update.public_key:");
    if (at != std::string::npos) printed = output.substr(at, output.find('\n', at) - at);
    ASSERT_FALSE(printed.empty()) << output;
  }
  for (const std::string& form : {std::string(kApp), std::string(kApp) + "_TOOLS"}) {
    ASSERT_EQ(MkRelease({"--app", form, "--resign", "--sign-key", printedKey, root_ + "/release"}),
              0);
  }
  SwapBytes(Mirror("1/x.dll"));  // the byte sums cannot tell; only the signed SHA-256 can

  test_support::ScopedReportLog reportLog(&log_);
  const auto commandLine = test_support::ScopedSetting::Text("app.cmdline", "");
  const struct {
    const char* name;
    std::string launcherOpt;
    ScannerError error;
    std::vector<std::string> logged;
  } cases[] = {
      {"the printed line",
       "N:logging.level:3\n" + printed + "\n",
       UpdateScanner::ERROR_INVALID_FILE,
       {"3 x.dll file checksum after failed. receive: "}},
      {"an unreadable line, the printed line after it",
       "update.public_key = " + ReadAll(printedKey + ".pub") + "\n" + printed + "\n",
       UpdateScanner::ERROR_INVALID_FILE,
       {"3 Settings file launcher.opt, line 1 cannot be read and is skipped",
        "3 x.dll file checksum after failed. receive: "}},
      {"an empty key",
       "S:update.public_key:\n",
       UpdateScanner::ERROR_DOWNLOAD,
       {"3 Release check failed: update.public_key is set but empty; no update is installed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    SettingsTree::Instance().Remove("update.public_key");
    ASSERT_TRUE(platform::WriteFile("launcher.opt", c.launcherOpt));
    app::LoadStartupSettings(SettingsTree::Instance(),
                             {root_ + "/no-launcher-here", "", "virelda-launcher"});
    EXPECT_FALSE(UpdateFully());
    EXPECT_EQ(scanner_.GetProgress().error, c.error) << log_.Dump();
    for (const std::string& line : c.logged) {
      EXPECT_NE(log_.Dump().find(line), std::string::npos) << line << "\n" << log_.Dump();
    }
    EXPECT_FALSE(fs::exists("x.dll"));
    EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), 0);
  }
}

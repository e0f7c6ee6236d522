// A whole update with the real pieces: a release made by virelda-mkrelease, served by
// virelda-patchd, files fetched from a python http.server mirror by the update scanner and put in
// place by the download handler; then a checking run over a damaged installation and the
// recovery download that repairs it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apply/update_applier.h"
#include "apply/game_path.h"
#include "app/engine_wiring.h"
#include "apply/archive_slot.h"
#include "apply/version_stamps.h"
#include "platform/env.h"
#include "patch/checksum.h"
#include "patch/update_scanner.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "storage/archive_format.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"
#include "storage/packed_archive.h"
#include "tests/e2e/apply_servers.h"
#include "tests/support/recording_log.h"
#include "tests/support/process_guards.h"
#include "tests/support/temp_folder.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/system_network.h"

using namespace apply;
using namespace config;
using namespace patch;
using namespace storage;

namespace {

namespace fs = std::filesystem;

constexpr const char* kApp = "VIRELDA";
constexpr const char* kLauncher = "virelda-launcher";

std::string ReadAll(const std::string& path) {
  std::string out;
  return platform::ReadFile(path, out) ? out : std::string("<missing>");
}

std::string Scrambled(std::string content) {
  storage::ScrambleContent(reinterpret_cast<uint8_t*>(content.data()), content.size());
  return content;
}

class ApplyUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    for (const char* d : {"build/main", "build/tools", "release/mirror", "install"})
      fs::create_directories(root_ + "/" + d);
    workingDir_.emplace(root_ + "/install");

    // The game build: an archive text, a scrambled-content texture, music, three kinds of loose
    // file.
    game_ = {
        {"menu.txt", "New Game\nLoad Game\nOptions\n" + std::string(2000, 'm')},
        {"empty.txt", ""},  // an empty archive file: installed as an empty entry
        {"stone.dds", std::string("DDS ") + std::string(5000, '\x7f')},
        {"bgm.mp3", "ID3" + std::string(3000, '\x11')},
        {"x.dll", "MZ library v1" + std::string(700, '\0')},
        {"EhSvc.dll", "MZ guard v1"},
        {"mssogg.asi", "MZ ogg codec v1"},
    };
    for (const auto& [name, content] : game_)
      ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/" + name, content));
    ASSERT_TRUE(platform::WriteFile(root_ + "/build/tools/" + kLauncher, launcherV1_));

    mirror_ =
        std::make_unique<apply_e2e::HttpMirror>(root_ + "/release/mirror", root_ + "/http.log");
    ASSERT_GT(mirror_->port(), 0);
    const std::string mirrorText = "'http'127.0.0.1:" + std::to_string(mirror_->port());
    const std::string mkrelease = std::string(VIRELDA_BIN_DIR) + "/virelda-mkrelease";
    ASSERT_EQ(
        apply_e2e::RunProgram({mkrelease, "--app", kApp, "--version", "1", "--build",
                               root_ + "/build/main", "--mirror", mirrorText, root_ + "/release"},
                              root_ + "/mkrelease-main.log"),
        0)
        << ReadAll(root_ + "/mkrelease-main.log");
    ASSERT_EQ(apply_e2e::RunProgram({mkrelease, "--app", std::string(kApp) + "_TOOLS", "--version",
                                     "1", "--build", root_ + "/build/tools", "--launcher",
                                     kLauncher, "--mirror", mirrorText, root_ + "/release"},
                                    root_ + "/mkrelease-tools.log"),
              0)
        << ReadAll(root_ + "/mkrelease-tools.log");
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
  }

  void TearDown() override {
    scanner_.Cancel();
    DestroySharedArchive();
    patchd_.reset();
    mirror_.reset();
    workingDir_.reset();
  }

  void ReadStamps() {
    InstalledMainVersion = ReadVersionStamp(platform::Env::Default(), kMainVersionStamp);
    InstalledLauncherVersion = ReadVersionStamp(platform::Env::Default(), kLauncherVersionStamp);
    InstalledLocalVersion = ReadVersionStamp(platform::Env::Default(), kLocalVersionStamp);
  }

  ScannerState WaitIdle() { return scanner_test::WaitUntilIdle(scanner_, 60000); }

  // One update pass as the controller runs it: query, then download what it found.
  void UpdatePass(size_t expectedFiles) {
    ReadStamps();
    scanner_.StartQueryPatchInfo({kApp, "127.0.0.1", kLauncher, patchd_->port()});
    ASSERT_EQ(WaitIdle(), UpdateScanner::STATE_QUERY_DONE) << log_.Dump();
    ASSERT_EQ(scanner_.GetFileCount(), static_cast<int32_t>(expectedFiles)) << log_.Dump();
    scanner_.StartDownload();
    ASSERT_EQ(WaitIdle(), UpdateScanner::STATE_COMPLETED)
        << "error " << scanner_.GetProgress().error << "\n"
        << log_.Dump();
  }

  // The name the release published a build file under.
  std::string Published(const std::string& plain) {
    for (const PatchFileEntry& e : fileListOfPass2_) {
      if (e.fileName == plain || storage::DecodeName(e.fileName) == plain) return e.fileName;
    }
    return "<unpublished " + plain + ">";
  }

  test_support::TempDir temp_{"virelda-apply-e2e"};  // removed after everything else
  std::string root_;
  std::map<std::string, std::string> game_;
  const std::string launcherV1_ = "#!launcher v1\n" + std::string(1500, 'L');
  std::unique_ptr<apply_e2e::HttpMirror> mirror_;
  std::unique_ptr<apply_e2e::PatchServerProcess> patchd_;
  platform::ScriptedMessageBoxHost boxes_;
  std::optional<test_support::ScopedWorkingDir> workingDir_;
  test_support::RecordingLog log_;
  UpdateScanner scanner_{platform::Env::Default(), test_support::SystemNetwork()};
  UpdateApplier handler_{platform::Env::Default()};
  std::vector<PatchFileEntry> fileListOfPass2_;
};

TEST_F(ApplyUpdate, InstallsEveryKindOfFileThenRepairsADamagedInstallation) {
  // An older installation: the launcher, a native file and a HackShield copy.
  ASSERT_TRUE(platform::WriteFile(kLauncher, "#!launcher v0"));
  ASSERT_TRUE(platform::WriteFile("x.dll", "MZ library v0"));
  fs::create_directories("HackShield");
  ASSERT_TRUE(platform::WriteFile("HackShield/EhSvc.dll", "MZ guard v0"));

  // Pass 1: a newer launcher cuts the query short; only it is fetched, and only its stamp moves
  // (the archive index is empty, so "data.00A" cannot be vouched for).
  UpdatePass(1);
  EXPECT_TRUE(LauncherUpdated);
  EXPECT_EQ(ReadAll(kLauncher), launcherV1_);
  EXPECT_FALSE(fs::exists(std::string(kLauncher) + ".new"));
  EXPECT_FALSE(fs::exists(std::string(kLauncher) + ".old"));
  EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kLauncherVersionStamp), 1);
  EXPECT_FALSE(fs::exists(kMainVersionStamp));
  EXPECT_FALSE(fs::exists(kLocalVersionStamp));

  // Pass 2: the game files.
  LauncherUpdated = false;
  UpdatePass(game_.size());
  fileListOfPass2_ = scanner_.GetFileList();
  const std::string log = log_.Dump();
  for (const PatchFileEntry& e : fileListOfPass2_) {
    EXPECT_NE(log.find("2 " + e.targetName + " file patched."), std::string::npos) << e.targetName;
  }
  EXPECT_FALSE(LauncherUpdated);
  // Every file was applied from the ".part" it was downloaded to, and none of them is left.
  for (const auto& f : fs::directory_iterator(".")) {
    EXPECT_NE(f.path().extension(), ".part") << f.path();
  }
  EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), 1);
  EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kLauncherVersionStamp), 1);
  EXPECT_FALSE(fs::exists(kLocalVersionStamp));

  // Packed files are in the archive (saved index) and pass their check.
  PackedArchive* archive = SharedArchive();
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(fs::exists("data.000"));
  for (const char* plain : {"menu.txt", "stone.dds", "empty.txt"}) {
    const std::string name = Published(plain);
    EXPECT_TRUE(archive->Exists(name)) << plain;
    const PatchFileEntry* entry = nullptr;
    for (const PatchFileEntry& e : fileListOfPass2_) entry = e.fileName == name ? &e : entry;
    ASSERT_NE(entry, nullptr);
    std::string result;
    EXPECT_TRUE(handler_.CheckFile(name, entry->checksum, entry->size, false, result)) << result;
  }
  // The mp3 is a loose, scrambled file under "Resource/".
  EXPECT_EQ(ReadAll("Resource/" + Published("bgm.mp3")), Scrambled(game_["bgm.mp3"]));
  EXPECT_FALSE(archive->Exists(Published("bgm.mp3")));
  // Native files: replaced in place through ".new"/".old", or moved into their folders.
  EXPECT_EQ(ReadAll("x.dll"), game_["x.dll"]);
  EXPECT_FALSE(fs::exists("x.dll.new"));
  EXPECT_FALSE(fs::exists("x.dll.old"));
  EXPECT_EQ(ReadAll("HackShield/EhSvc.dll"), game_["EhSvc.dll"]);
  EXPECT_FALSE(fs::exists("EhSvc.dll"));
  EXPECT_FALSE(fs::exists("HackShield/EhSvc.dll.old"));
  EXPECT_EQ(ReadAll("Redist/mssogg.asi"), game_["mssogg.asi"]);
  EXPECT_FALSE(fs::exists("mssogg.asi"));

  // Damage: one packed entry's bytes, one loose file gone, one native file replaced.
  PackedArchive::Entry damaged;
  ASSERT_TRUE(archive->FindEntry(Published("menu.txt"), damaged));
  archive->CloseAll(false).IgnoreError();
  {
    platform::File data;
    ASSERT_TRUE(data.Open(storage::DataFileName("data", damaged.dataFile + 1),
                          platform::File::Mode::ReadWrite));
    const char garbage[4] = {'B', 'A', 'D', '!'};
    ASSERT_EQ(data.WriteAt(damaged.offset + 3, garbage, sizeof garbage), 4);
  }
  ASSERT_TRUE(fs::remove("Resource/" + Published("bgm.mp3")));
  ASSERT_TRUE(platform::WriteFile("x.dll", "MZ somebody else's library"));

  // Checking queues exactly those three for recovery.
  handler_.Init();
  ReadStamps();
  scanner_.StartChecking({kApp, "127.0.0.1", kLauncher, patchd_->port()});
  ASSERT_EQ(WaitIdle(), UpdateScanner::STATE_CHECK_DONE) << log_.Dump();
  std::set<std::string> queued;
  for (const PatchFileEntry& e : scanner_.GetFileList()) {
    queued.insert(e.fileName);
    EXPECT_EQ(e.recovery, 1) << e.fileName;
  }
  EXPECT_EQ(queued, (std::set<std::string>{Published("menu.txt"), Published("bgm.mp3"), "x.dll"}))
      << log_.Dump();

  // The recovery download repairs them without raising the installed versions.
  scanner_.StartDownload();
  ASSERT_EQ(WaitIdle(), UpdateScanner::STATE_COMPLETED)
      << "error " << scanner_.GetProgress().error << "\n"
      << log_.Dump();
  EXPECT_EQ(MainVersion, -1);
  EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), 1);
  EXPECT_EQ(ReadAll("x.dll"), game_["x.dll"]);
  EXPECT_EQ(ReadAll("Resource/" + Published("bgm.mp3")), Scrambled(game_["bgm.mp3"]));

  // A second check passes everything.
  handler_.Init();
  scanner_.StartChecking({kApp, "127.0.0.1", kLauncher, patchd_->port()});
  ASSERT_EQ(WaitIdle(), UpdateScanner::STATE_CHECK_DONE) << log_.Dump();
  EXPECT_EQ(scanner_.GetFileCount(), 0) << log_.Dump();
  EXPECT_TRUE(boxes_.Shown().empty());
}

}  // namespace

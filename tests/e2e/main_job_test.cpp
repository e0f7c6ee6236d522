// scripts/run.sh end to end with the terminal face and the small sample game: the first install,
// the update, the self-update and PLAY, with the Linux launcher and with the Windows one under
// wine64. The game folder must then hold version 3 of the sample byte for byte, wherever the
// launcher keeps each kind of file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/native_files.h"
#include "platform/files.h"
#include "server/file_kind.h"
#include "server/release_model.h"
#include "storage/content_scrambling.h"
#include "tests/e2e/apply_servers.h"
#include "tests/e2e/launcher_e2e_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::string out;
  return platform::ReadFile(path.string(), out) ? out
                                                : std::string("<missing ") + path.string() + ">";
}

// Where the launcher keeps a native file of the build.
fs::path NativePlace(const fs::path& game, const std::string& name) {
  if (storage::IsHackShieldFile(name)) return game / storage::kHackShieldFolder / name;
  if (storage::IsMilesFile(name)) return game / storage::kMilesFolder / name;
  return game / name;
}

class MainJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
  }
  void TearDown() override { launcher_e2e::RemoveInstanceLock(app_); }
  // Runs scripts/run.sh with the small sample game and `options`, then compares the game folder
  // with version 3; `launcher` is the launcher's file name in it.
  void RunAndCompare(const std::vector<std::string>& options, const std::string& launcher);

  test_support::TempDir temp_{"virelda-mainjob-e2e"};  // removed after everything else
  fs::path root_;
  const std::string app_ = "MJ" + std::to_string(getpid());
};

void MainJob::RunAndCompare(const std::vector<std::string>& options, const std::string& launcher) {
  std::vector<std::string> command = {"/bin/bash",
                                      std::string(VIRELDA_SOURCE_DIR) + "/scripts/run.sh",
                                      "--no-setup",
                                      "--no-build",
                                      "--headless",
                                      "--small",
                                      "--app",
                                      app_,
                                      "--bin",
                                      VIRELDA_BIN_DIR,
                                      "--dir",
                                      (root_ / "work").string()};
  command.insert(command.end(), options.begin(), options.end());
  const std::string log = (root_ / "run.log").string();
  const int status = apply_e2e::RunProgram(command, log);
  ASSERT_EQ(status, 0) << Read(log);

  const fs::path work = root_ / "work";
  const fs::path game = work / "game";
  const fs::path v3 = work / "sample" / "v3";

  // The archive's entries, written out by the archive tool under their plain names.
  const fs::path extracted = root_ / "extracted";
  fs::create_directories(extracted);
  ASSERT_EQ(apply_e2e::RunProgram({std::string(VIRELDA_BIN_DIR) + "/virelda-pak", "-C",
                                   game.string(), "extract", "-o", extracted.string()},
                                  (root_ / "pak.log").string()),
            0)
      << Read(root_ / "pak.log");
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(extracted)) {
    if (e.is_regular_file()) entries.insert(fs::relative(e.path(), extracted).generic_string());
  }

  std::map<server::FileKind, int> kinds;
  std::set<std::string> archived;
  for (const auto& e : fs::recursive_directory_iterator(v3)) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), v3).generic_string();
    server::PublishedFile published;
    std::string reason;
    ASSERT_TRUE(server::ClassifyBuildFile(name, "", published, reason)) << name << ": " << reason;
    ++kinds[published.kind];
    const std::string want = Read(e.path());
    switch (published.kind) {
      case server::FileKind::Native: EXPECT_EQ(Read(NativePlace(game, name)), want) << name; break;
      case server::FileKind::Resource: {
        // Kept under its scrambled name with scrambled content.
        std::string stored = Read(game / "Resource" / published.publishedName);
        storage::ScrambleContent(reinterpret_cast<uint8_t*>(stored.data()), stored.size());
        EXPECT_EQ(stored, want) << name;
        break;
      }
      default:
        archived.insert(name);
        EXPECT_EQ(Read(extracted / name), want) << name;
        break;
    }
  }
  // Every kind took part, the empty file among the archive's entries. The patch protocol names
  // only new and changed files: what version 2 and 3 removed from the build stays in the archive,
  // and nothing else is there.
  EXPECT_GT(kinds[server::FileKind::Native], 30);
  EXPECT_GT(kinds[server::FileKind::Resource], 5);
  EXPECT_GT(archived.size(), 250u);
  EXPECT_TRUE(archived.count("data/empty.txt"));
  std::set<std::string> v1;
  for (const auto& e : fs::recursive_directory_iterator(work / "sample" / "v1")) {
    if (e.is_regular_file())
      v1.insert(fs::relative(e.path(), work / "sample" / "v1").generic_string());
  }
  for (const std::string& name : archived) EXPECT_TRUE(entries.count(name)) << name;
  for (const std::string& name : entries) {
    EXPECT_TRUE(archived.count(name) || v1.count(name) || name.find("/v2/") != std::string::npos)
        << name;
  }

  // The launcher replaced itself by the published one and started again; then PLAY started the
  // demo client with the page's argument, through the handshake.
  EXPECT_EQ(Read(game / launcher), Read(work / "tools-build" / launcher));
  const std::string launcherLog = Read(game / "launcher.log");
  EXPECT_NE(launcherLog.find("auto: launch launcher.exe for update."), std::string::npos);
  EXPECT_NE(launcherLog.find("action: start game."), std::string::npos);
  const std::string client = Read(game / "demo-client.txt");
  EXPECT_NE(client.find("arg:--record=demo-client.txt"), std::string::npos) << client;
  EXPECT_NE(client.find("runner:"), std::string::npos) << client;
  // Version 3 is marked "continue": the new launcher asked the patch server once more.
  EXPECT_NE(Read(work / "logs" / "step3-self-update.log").find("Nothing new today."),
            std::string::npos)
      << Read(work / "logs" / "step3-self-update.log");
  // Every server the script started has stopped: their ports refuse connections.
  const std::string probe = "for p in $(cat " + (work / "patchd.ports").string() + " " +
                            (work / "mirror.port").string() +
                            "); do (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null && echo \"port $p "
                            "open\" && exit 1; done; exit 0";
  EXPECT_EQ(apply_e2e::RunProgram({"/bin/bash", "-c", probe}, (root_ / "ports.log").string()), 0)
      << Read(root_ / "ports.log");
}

TEST_F(MainJob, RunScriptInstallsUpdatesSelfUpdatesAndLaunches) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The script drives the optimised programs a player gets; the sanitizer builds cover the same
  // launcher flows in the e2e tests beside this one, at a size they finish in.
  GTEST_SKIP() << "run on the optimised build";
#endif
  RunAndCompare({"--mirror", "python"}, "virelda-launcher");
}

// The player's side on Windows: the launcher's Windows build under wine64 against the Linux patch
// server and nginx, replacing its own running .exe and starting the Windows demo client through
// the event handshake.
TEST_F(MainJob, RunScriptWithTheWindowsLauncherUnderWine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "run on the optimised build";
#endif
  const char* windowsBin = std::getenv("VIRELDA_WINDOWS_BIN");
  if (windowsBin == nullptr || *windowsBin == '\0') {
    GTEST_SKIP() << "VIRELDA_WINDOWS_BIN names no Windows build (the Windows suite of "
                    "scripts/test.sh sets it to build/windows-x64/bin)";
  }
  RunAndCompare({"--windows", "--windows-bin", windowsBin, "--mirror", "nginx"},
                "virelda-launcher.exe");
  // The Windows launcher started the client itself, not through the Linux launcher's Wine bridge.
  EXPECT_EQ(Read(root_ / "work" / "game" / "launcher.log").find("through wine"), std::string::npos);
}

}  // namespace

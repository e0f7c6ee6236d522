// What a launcher does to the game folder before its window opens: a second launcher leaves the
// folder as it found it, and a launcher without an archive quits through its window.
#include <cerrno>
#include <filesystem>
#include <map>

#include "config/report.h"
#include "patch/run_reporter.h"
#include "platform/files.h"
#include "tests/app/controller_fixture.h"
#include "tests/support/system_network.h"

namespace fs = std::filesystem;

namespace app_test {
namespace {

std::map<std::string, std::string> FolderContent(const std::string& folder) {
  std::map<std::string, std::string> content;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".lock") continue;  // the lock lives here in tests
    std::string bytes;
    if (entry.is_regular_file()) {
      EXPECT_TRUE(platform::ReadFile(entry.path().string(), bytes));
    }
    content[entry.path().filename().string()] = bytes;
  }
  return content;
}

class LauncherStart : public ControllerTest {
 protected:
  std::unique_ptr<app::LauncherController> Second(RecordingHost& host) {
    return std::make_unique<app::LauncherController>(env_, boxes_, SetupFor(host, secondScanner_));
  }
  patch::UpdateScanner secondScanner_{platform::Env::Default(), test_support::SystemNetwork(),
                                      2000};
};

// The first launcher holds the lock and is repacking: its swap is half done (the old index moved
// away, the new one and a new data file not yet in place). A second launcher, which has no archive
// open, must not complete that swap under the first one: it quits, and only its own ".old" copy
// is gone from the folder.
TEST_F(LauncherStart, SecondLauncherLeavesAHalfDoneSwapAlone) {
  ASSERT_TRUE(controller_->OnInitDialog());
  apply::DestroySharedArchive();  // the second launcher is another process: nothing open
  for (const auto& [name, bytes] : FolderContent(dir_.path()))
    fs::remove_all(dir_.path() + "/" + name);
  const std::map<std::string, std::string> swap = {
      {"data.000.old", "old index"},  {"data.000.new", "new index"},  {"data.001", "old data 1"},
      {"data.001.new", "new data 1"}, {"data.002.old", "old data 2"}, {"data.002", "new data 2"}};
  for (const auto& [name, bytes] : swap)
    ASSERT_TRUE(platform::WriteFile(dir_.path() + "/" + name, bytes));
  ASSERT_TRUE(platform::WriteFile(dir_.path() + "/virelda-launcher.old", "previous launcher"));

  RecordingHost other;
  std::unique_ptr<app::LauncherController> second = Second(other);
  EXPECT_FALSE(second->OnInitDialog());
  EXPECT_EQ(other.quit, 0);
  EXPECT_TRUE(other.navigations.empty());
  EXPECT_EQ(apply::SharedArchive(), nullptr);
  EXPECT_EQ(FolderContent(dir_.path()), swap);
}

// An archive that cannot be opened is told in a box; the launcher then quits through its window
// with code 255 instead of ending the process, and opens no page.
TEST_F(LauncherStart, ArchiveThatCannotBeOpenedQuitsThroughTheWindow) {
  controller_.reset();
  apply::DestroySharedArchive();
  for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
  fs::create_directories(dir_.path() + "/data.000");  // an index that cannot be read
  RecordingHost host;
  std::unique_ptr<app::LauncherController> launcher = Second(host);
  EXPECT_FALSE(launcher->OnInitDialog());
  EXPECT_EQ(host.quit, app::kNoArchiveExitCode);
  EXPECT_EQ(launcher->StartFailureCode(), 255);
  EXPECT_TRUE(host.navigations.empty());
  ASSERT_EQ(boxes_.Shown().size(), 1u);
  EXPECT_EQ(boxes_.Shown()[0].text, "Can't open data file.");
}

// The whole launcher starts over the Env it is given: a version stamp that the disk refuses to
// read at start-up reaches the player as the same box a real failure shows (a stamp cut short,
// which reads as the read fault), with the failing call's number, and the launcher goes on.
TEST_F(ControllerTest, AStampReadFailingAtStartUpShowsTheBoxARealFailureShows) {
  const auto start = [&] {
    controller_.reset();
    apply::DestroySharedArchive();
    boxes_.Clear();
    Make();
    return boxes_.Shown();
  };
  ASSERT_TRUE(platform::WriteFile(dir_.path() + "/data.00A", std::string("\x07\0", 2)));
  const std::vector<platform::MessageBoxRequest> real = start();
  ASSERT_EQ(real.size(), 1u);
  EXPECT_EQ(real[0].icon, platform::BoxIcon::Error);

  ASSERT_TRUE(platform::WriteFile(dir_.path() + "/data.00A", std::string("\x07\0\0\0", 4)));
  const struct {
    platform::SystemError error;
    std::string shown;
  } faults[] = {
      {platform::kErrorReadFault, real[0].text},
      {platform::ErrnoError(EIO), config::ComposeSystemErrorText(EIO, "data.00A")},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.shown);
    env_.Add({platform::EnvCall::Read, "*data.00A", 1, 1, f.error});
    const std::vector<platform::MessageBoxRequest> shown = start();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, f.shown);
    EXPECT_EQ(shown[0].caption, real[0].caption);
    EXPECT_EQ(patch::InstalledMainVersion, 0);
    EXPECT_TRUE(controller_->OnInitDialog());
  }
  EXPECT_EQ(env_.Failed(platform::EnvCall::Read), 2);

  // Without a fault the same stamp reads, and nothing is shown.
  EXPECT_TRUE(start().empty());
  EXPECT_EQ(patch::InstalledMainVersion, 7);
}

// A run only reports its failure; the launcher it is wired to shows the player's error box, with
// the error number and the run's text as before.
TEST_F(ControllerTest, RunFailuresReachThePlayerThroughTheLaunchersErrorBox) {
  ASSERT_NE(scanner_.context().reporter, nullptr);
  boxes_.Clear();
  scanner_.context().reporter->ShowFailure(platform::Status::FromSystem(
      platform::ErrnoError(ENOSPC), ".",
      "Not enough free disk space to update the game: 9 MiB needed, 8 MiB free."));
  const std::vector<platform::MessageBoxRequest> shown = boxes_.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Virelda");
  EXPECT_EQ(shown[0].icon, platform::BoxIcon::Error);
  const std::string tail =
      "(28) - Not enough free disk space to update the game: 9 MiB needed, 8 MiB free.";
  ASSERT_GE(shown[0].text.size(), tail.size());
  EXPECT_EQ(shown[0].text.substr(shown[0].text.size() - tail.size()), tail) << shown[0].text;
  EXPECT_TRUE(log_.Contains("3 " + shown[0].text)) << log_.Dump();
}

}  // namespace
}  // namespace app_test

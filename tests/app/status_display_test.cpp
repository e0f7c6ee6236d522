// The status display's renderers over a scanner whose fields the test sets, and the commands and
// transitions that depend on the scanner's state.
#include <functional>

#include "storage/name_scrambler.h"
#include "tests/app/controller_fixture.h"
#include "tests/support/scripted_peer.h"

using namespace patch;

namespace app_test {
namespace {

// With this marker a posted form only takes its names and does not start a run; compare the two
// posted-form tests. This lets tests set the scanner state by hand.
const char* kOff = "<!-- DISABLE_UPDATE : -->";

class StatusDisplay : public ControllerTest {
 protected:
  // Adds an entry to the scanner's current step; the download renderers take the current file name
  // and size from it.
  void AddEntry(const std::string& name, int32_t downloadSize) {
    PatchFileEntry entry;
    entry.fileName = name;
    entry.downloadSize = downloadSize;
    scanner_.Step().AddFileEntry(entry);
  }
  // The scanner's figures of now, with `error` recorded.
  Progress WithError(ScannerError error) const {
    // Works on a copy, so the scanner's own recorded error and state stay as they were.
    Progress p = scanner_.GetProgress();
    p.error = error;
    return p;
  }
};

struct SizeCase {
  int32_t bytes;
  const char* shown;
};

class DownloadUnits : public StatusDisplay, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DownloadUnits, SizeAndUnit) {
  Bind(std::string(kOff) + "<!-- FILENAME_DECO : %s %d%s %d/%d -->");
  AddEntry("data/map.bin", GetParam().bytes);
  controller_->ShowDownloadProgress(scanner_.GetProgress());
  EXPECT_EQ(Element("FILENAME"), std::string("data/map.bin ") + GetParam().shown + " 1/1");
}

// Up to 1024 bytes are shown in bytes; above that the size is divided by 1024 and truncated, so
// 1025 and 2047 both show 1kB.
INSTANTIATE_TEST_SUITE_P(Units, DownloadUnits,
                         ::testing::Values(SizeCase{1024, "1024byte"}, SizeCase{1025, "1kB"},
                                           SizeCase{2047, "1kB"}, SizeCase{0, "0byte"}));

// Below 50 uses the secondary font and 50 or more the primary; a single digit is padded with a
// space, as in " 5%".
TEST(Percentage, FontAndWidth) {
  const struct {
    int percent;
    const char* text;
  } cases[] = {{49, "<span class='SECONDARY_FONT'>49%</span>"},
               {50, "<span class='PRIMARY_FONT'>50%</span>"},
               {5, "<span class='SECONDARY_FONT'> 5%</span>"},
               {100, "<span class='PRIMARY_FONT'>100%</span>"}};
  for (const auto& c : cases)
    EXPECT_EQ(app::LauncherController::PercentageText(c.percent), c.text) << c.percent;
}

TEST_F(StatusDisplay, BarLayouts) {
  Bind(kOff);
  // The double bar gives the primary part the percent and the secondary part the rest: 30 gives
  // 30% and 70%.
  EXPECT_NE(controller_->MakeProgressBar(30).find("width=30% class='PROGRESS_BAR_PRIMARY'"),
            std::string::npos);
  EXPECT_NE(controller_->MakeProgressBar(30).find("width=70% class='PROGRESS_BAR_SECONDARY'"),
            std::string::npos);
  Bind(std::string(kOff) + "SINGLE_PROGRESSBAR <!-- PROGRESS2_WIDTH : 300 -->");
  // In the single-bar layout the width is in pixels: 50% of 300 is 150.
  EXPECT_NE(controller_->MakeProgressBar(50).find("progress_body.gif\" width=150 "),
            std::string::npos);
}

TEST_F(StatusDisplay, VersionsOfTheDoubleBarLayoutAreOneHundredPixelsWide) {
  InstalledLauncherVersion = 3;
  InstalledMainVersion = 7;
  Bind(kOff);
  // The installed launcher version 3 shows as v1.3, and the main version 7 shows as v1.4.7 in the
  // next line.
  EXPECT_EQ(Element("LAUNCHER_VERSION"), "<table width=100><td><center>v1.3</center></td></table>");
  EXPECT_EQ(Element("CLIENT_VERSION"), "<table width=100><td><center>v1.4.7</center></td></table>");
}

TEST_F(StatusDisplay, ErrorTextWithAndWithoutTheContinueLink) {
  Bind(kOff);
  // A connect error carries no file name and no Continue link. A download error adds the current
  // file name and the link. An unlisted code such as 12 falls back to "Unknown Error(12)" followed
  // by the name.
  EXPECT_EQ(controller_->ComposeErrorText(WithError(UpdateScanner::ERROR_CONNECT)),
            "Can't connect to update server.(1)<hr size=1><FONT size='-1'>");
  AddEntry("data/map.bin", 10);
  EXPECT_EQ(controller_->ComposeErrorText(WithError(UpdateScanner::ERROR_DOWNLOAD)),
            "Download failed(5) - data/map.bin<hr size=1><FONT size='-1'>[<a "
            "href='action://CONTINUE/'>Continue</a>] ");
  EXPECT_EQ(controller_->ComposeErrorText(WithError(static_cast<ScannerError>(12)))
                .rfind("Unknown Error(12) - data/map.bin", 0),
            0u);
}

TEST_F(StatusDisplay, EmptyCheckListShowsZeroOfZeroAndFullBars) {
  Bind(kOff);
  // With no entries the counter shows 0/0 and the percentage 100 rather than dividing by zero, and
  // FILENAME is never written.
  controller_->ShowCheckingProgress(scanner_.GetProgress());
  EXPECT_EQ(Element("UPDATE_STATUS"), "<table width=100%><td><center>(0/0)</center></td></table>");
  EXPECT_EQ(Element("PERCENTAGE_1"), "<span class='PRIMARY_FONT'>100%</span>");
  EXPECT_EQ(Element("FILENAME"), "<unset>");
}

TEST_F(StatusDisplay, CompletionMessageDependsOnDownloads) {
  Bind(kOff);
  scanner_.progress().Begin(UpdateScanner::STATE_QUERY_DONE);
  // The first tick turns a finished query with nothing to fetch into completion, the second draws
  // it. Completion stops the timer.
  controller_->OnStatusTimer();  // nothing to fetch: completed
  controller_->OnStatusTimer();
  EXPECT_EQ(Element("MESSAGE"), "Already Updated");
  EXPECT_EQ(Element("START_BUTTON"), "");
  EXPECT_NE(Element("LAUNCH_BUTTON").find("action://LAUNCH/"), std::string::npos);
  EXPECT_FALSE(controller_->StatusTimerRunning());

  AddEntry("x.dll", 5);
  scanner_.progress().Begin(UpdateScanner::STATE_COMPLETED);
  // With one downloaded entry the completion message changes; the new page forces the redraw on
  // the next tick.
  controller_->OnNavigateComplete("http://page/", kOff, true);  // a new page: redraw
  controller_->OnStatusTimer();
  EXPECT_EQ(Element("MESSAGE"), "Update Complete");
}

TEST_F(StatusDisplay, ErrorStateShowsTheErrorPageOnceAndTheText) {
  Bind(kOff);
  scanner_.progress().Fail(UpdateScanner::ERROR_TIMED_OUT);
  // Two ticks in the error state, yet the host navigates to the error page only once.
  controller_->OnStatusTimer();
  controller_->OnStatusTimer();
  EXPECT_EQ(host_.errorPages, 1);
  EXPECT_EQ(Element("ERROR_MESSAGE"), "Time out(2)<hr size=1><FONT size='-1'>");
}

TEST_F(StatusDisplay, NavigationErrorMarksTheRunFailedUnlessAnErrorWasRecorded) {
  // With no error recorded, a failed page load fails the run with ERROR_INDEX_SERVER; an error
  // already recorded, here ERROR_DOWNLOAD, is kept.
  controller_->OnNavigateError("http://127.0.0.1:1/", -7);
  EXPECT_EQ(scanner_.GetProgress().state, UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner_.GetProgress().error, UpdateScanner::ERROR_INDEX_SERVER);
  scanner_.progress().Begin(UpdateScanner::STATE_IDLE);
  scanner_.progress().Fail(UpdateScanner::ERROR_DOWNLOAD);
  controller_->OnNavigateError("http://127.0.0.1:1/", -7);
  EXPECT_EQ(scanner_.GetProgress().error, UpdateScanner::ERROR_DOWNLOAD);
}

// The start page fails to load while a recovery is asking the patch server for its lists: the
// failure is what the player sees, and the checking run, still under way, neither overwrites it
// nor goes on behind the error page.
TEST_F(StatusDisplay, PageFailureDuringARunIsNotOverwrittenByTheRun) {
  const auto emptyList = [] { return std::string(8, '\0'); };  // version 0, no lines
  // The peer reads each request line. It waits 300 ms before the first answer so the page error
  // lands while the scanner is still waiting. It then answers all three lists.
  test_support::ScriptedPeer peer({
      test_support::ScriptedPeer::ReadUntil("\n"),
      test_support::ScriptedPeer::Pause(300),
      test_support::ScriptedPeer::Send(emptyList()),
      test_support::ScriptedPeer::ReadUntil("\n"),
      test_support::ScriptedPeer::Send(emptyList()),
      test_support::ScriptedPeer::ReadUntil("\n"),
      test_support::ScriptedPeer::Send(emptyList()),
      test_support::ScriptedPeer::WaitClose(),
  });
  Bind(std::string(kOff) + "<!-- UPDATE_SERVER : 127.0.0.1 --><!-- UPDATE_PORT : " +
       std::to_string(peer.port()) + " -->");
  controller_->StartRecovery();
  // The peer has read the first request, so the run is in flight when the page error arrives.
  ASSERT_TRUE(peer.WaitForStep(1)) << peer.failure();  // the first list was asked for
  controller_->OnNavigateError("http://127.0.0.1:1/", -7);
  ASSERT_TRUE(scanner_.WaitForRunEnd(std::chrono::seconds(20)));
  EXPECT_EQ(scanner_.GetProgress().state, UpdateScanner::STATE_ERROR) << log_.Dump();
  EXPECT_EQ(scanner_.GetProgress().error, UpdateScanner::ERROR_INDEX_SERVER);
  // A tick after the run ended must not navigate again, so the failure page stays.
  const size_t navigations = host_.navigations.size();
  controller_->OnStatusTimer();
  EXPECT_EQ(host_.navigations.size(), navigations);
  EXPECT_EQ(Element("ERROR_MESSAGE"),
            "Can't connect to index server(10)<hr size=1><FONT size='-1'>");
}

// A run's index reaches the list's length once its last item is done, and the bytes of a file can
// run past its announced size: the counter stops at the list's end and the percentages at 100,
// also in the completion's final figures.
TEST_F(StatusDisplay, CountersAndPercentagesStopAtTheEnd) {
  Bind(kOff);
  const std::string full = "<span class='PRIMARY_FONT'>100%</span>";
  const std::string twoOfTwo = "<table width=100%><td><center>(2/2)</center></td></table>";

  scanner_.AppendRepackName("data/a.map");
  scanner_.AppendRepackName("data/b.map");
  // Index 3 runs past the two names; the counter is clamped to 2/2 and both percentages to 100.
  scanner_.progress().SetRepackIndex(3);
  scanner_.progress().Begin(UpdateScanner::STATE_REPACKING);
  controller_->OnStatusTimer();
  EXPECT_EQ(Element("UPDATE_STATUS"), twoOfTwo);
  EXPECT_EQ(Element("PERCENTAGE_1"), full);
  EXPECT_EQ(Element("PERCENTAGE_2"), full);
  scanner_.progress().Begin(UpdateScanner::STATE_REPACK_DONE);
  controller_->OnStatusTimer();
  // Removing the element makes the completion's redraw visible on the next tick.
  host_.elements.erase("UPDATE_STATUS");
  controller_->OnStatusTimer();  // completion redraws the repacking figures
  EXPECT_EQ(Element("UPDATE_STATUS"), twoOfTwo);

  AddEntry("x.dll", 1000);
  // 1500 bytes against an announced 1000 would be 150%; it is clamped to 100, leaving the
  // secondary bar at 0%.
  scanner_.progress().AddFileBytes(1500);
  controller_->ShowDownloadProgress(scanner_.GetProgress());
  EXPECT_EQ(Element("PERCENTAGE_1"), full);
  EXPECT_EQ(Element("PERCENTAGE_2"), full);
  EXPECT_NE(Element("PROGRESS_1").find("width=0% class='PROGRESS_BAR_SECONDARY'"),
            std::string::npos)
      << Element("PROGRESS_1");
}

// The patch server's lists and the archive index carry scrambled names; what the player reads is
// the plain name, wherever a name is shown. The scanner keeps the scrambled one.
TEST_F(StatusDisplay, ScrambledNamesAreShownPlain) {
  Bind(std::string(kOff) + "<!-- FILENAME_DECO : [%s] -->" +
       "<!-- REPACKING_FILENAME_DECO : [%s] -->");
  const std::string plain = "worldmap_first.dat";
  const std::string scrambled = storage::EncodeName(plain);
  // Both checks make sure the name really is scrambled; otherwise the test could pass without any
  // decoding.
  ASSERT_NE(scrambled, plain);
  ASSERT_TRUE(storage::IsEncodedName(scrambled));

  // The decorations show only the name, so this size never appears in the text.
  AddEntry(scrambled, 1200 * 1024);
  scanner_.AppendRepackName(scrambled);
  scanner_.AppendRepackName("music/theme.ogg");  // a plain name stays as it is
  const struct {
    const char* what;
    std::function<std::string()> shown;
    std::string expected;
  } cases[] = {
      {"download",
       [&] {
         controller_->ShowDownloadProgress(scanner_.GetProgress());
         return Element("FILENAME");
       },
       "[" + plain + "]"},
      {"repacking",
       [&] {
         scanner_.progress().SetRepackIndex(0);
         controller_->ShowRepackingProgress(scanner_.GetProgress());
         return Element("FILENAME");
       },
       "[" + plain + "]"},
      {"repacking, plain name",
       [&] {
         scanner_.progress().SetRepackIndex(1);
         controller_->ShowRepackingProgress(scanner_.GetProgress());
         return Element("FILENAME");
       },
       "[music/theme.ogg]"},
      {"error text",
       [&] { return controller_->ComposeErrorText(WithError(UpdateScanner::ERROR_DOWNLOAD)); },
       "Download failed(5) - " + plain + "<hr size=1><FONT size='-1'>" +
           controller_->Fields().continueLink},
  };
  // Cases run in order; each repacking case sets its index before drawing.
  for (const auto& c : cases) EXPECT_EQ(c.shown(), c.expected) << c.what;
  // Decoding applies only to what is shown; the scanner's current name stays scrambled.
  EXPECT_EQ(scanner_.GetCurrentFileName(), scrambled);
}

TEST_F(StatusDisplay, CommandsFollowTheScannerState) {
  Bind(kOff);
  scanner_.progress().Begin(UpdateScanner::STATE_DOWNLOADING);
  // Action names match regardless of case and with or without the trailing slash. While
  // downloading, CHECK only shows the busy message.
  EXPECT_TRUE(controller_->OnBeforeNavigate("action://check/", ""));
  ASSERT_EQ(boxes_.Shown().size(), 1u);
  EXPECT_EQ(boxes_.Shown()[0].text, controller_->Fields().busyMessage);
  boxes_.Clear();

  scanner_.progress().Begin(UpdateScanner::STATE_COMPLETED);
  // Once completed, CHECK asks the recovery question; the default No leaves the state unchanged.
  EXPECT_TRUE(controller_->OnBeforeNavigate("action://CHECK", ""));  // answered No by default
  ASSERT_EQ(boxes_.Shown().size(), 1u);
  EXPECT_EQ(boxes_.Shown()[0].text, controller_->Fields().recoveryQuestion);
  EXPECT_EQ(scanner_.GetProgress().state, UpdateScanner::STATE_COMPLETED);

  // RETRY only from idle: after an error it does nothing.
  scanner_.progress().Begin(UpdateScanner::STATE_ERROR);
  const size_t navigations = host_.navigations.size();
  controller_->OnBeforeNavigate("action://RETRY/", "");
  EXPECT_EQ(host_.navigations.size(), navigations);
  // Ordinary pages are not handled by the controller, so it returns false and the navigation
  // proceeds.
  EXPECT_FALSE(controller_->OnBeforeNavigate("http://elsewhere/", ""));
}

TEST_F(StatusDisplay, RepackingQuestionCarriesTheArchiveFigures) {
  Bind(std::string(kOff) + "<!-- IS_RUN_REPACKING_MESSAGE : free %d of %d %n%s -->");
  scanner_.progress().Begin(UpdateScanner::STATE_COMPLETED);
  controller_->OnBeforeNavigate("action://REPACKING/", "");
  ASSERT_EQ(boxes_.Shown().size(), 1u);
  // The numbers come from the archive; with no archive both are 0.
  EXPECT_EQ(boxes_.Shown()[0].text, "free 0 of 0 ");  // %n writes nothing, %s has no argument
}

TEST_F(StatusDisplay, DestroyAsksWhenConfirmationIsOn) {
  Bind(std::string(kOff) + "CONFIRM_ON_EXIT");
  // The queued Cancel keeps the host's quit value at -1. The second DESTROY, with no answer
  // queued, quits with 0.
  boxes_.QueueAnswer(platform::BoxAnswer::Cancel);
  controller_->OnBeforeNavigate("action://DESTROY/", "");
  EXPECT_EQ(host_.quit, -1);
  controller_->OnBeforeNavigate("action://DESTROY/", "");
  EXPECT_EQ(host_.quit, 0);
}

TEST_F(StatusDisplay, PostedFormTakesNamesEvenWithoutStarting) {
  Bind(kOff);
  // The form's "+" decodes to a space. With the page's marker, argu is not copied into the launch
  // argument, while the names are taken.
  controller_->OnBeforeNavigate("http://page/",
                                "upsv=10.1.1.1&argu=%2Fx&app_name=OTHER&exe_name=game+2.exe");
  EXPECT_EQ(scanner_.GetProgress().state, UpdateScanner::STATE_IDLE);
  EXPECT_EQ(controller_->Fields().appName, "OTHER");
  EXPECT_EQ(controller_->Fields().executeFileName, "game 2.exe");
  EXPECT_EQ(controller_->Fields().launchArgument.find("/x"), std::string::npos);
}

// A page whose UPDATE_SERVER is empty does not start by itself; its posted form then starts the
// update with the posted server and argument.
TEST_F(StatusDisplay, PostedFormStartsWithThePostedServerWhenThePageNamesNone) {
  // An empty UPDATE_SERVER keeps the run idle and leaves START_BUTTON untouched; the form's server
  // starts the run, and START_BUTTON is then emptied.
  Bind("<!-- UPDATE_SERVER : --><!-- UPDATE_PORT : 1 -->");
  ASSERT_EQ(scanner_.GetProgress().state, UpdateScanner::STATE_IDLE);
  EXPECT_EQ(Element("START_BUTTON"), "<unset>");
  controller_->OnBeforeNavigate("http://page/", "upsv=127.0.0.1&argu=%2Fx");
  EXPECT_NE(scanner_.GetProgress().state, UpdateScanner::STATE_IDLE);
  EXPECT_EQ(controller_->Fields().updateServer, "127.0.0.1");
  EXPECT_EQ(controller_->Fields().launchArgument, "/x");
  EXPECT_EQ(Element("START_BUTTON"), "");
}

TEST_F(ControllerTest, SecondControllerForTheSameApplicationDoesNotOpenThePage) {
  ASSERT_TRUE(controller_->OnInitDialog());
  RecordingHost other;
  // Shares the first controller's settings and scanner through the fixture, so it counts as the
  // same application.
  app::LauncherController second(env_, boxes_, SetupFor(other, scanner_));
  EXPECT_FALSE(second.OnInitDialog());
  EXPECT_TRUE(other.navigations.empty());
  EXPECT_EQ(other.quit, 0);
}

TEST(LauncherFileName, ProgramWithoutFolder) {
  // Quotes, folders with either separator, and trailing arguments are all removed.
  EXPECT_EQ(app::LauncherFileNameFrom("\"/opt/My Games/Patcher.exe\" /account:x"), "Patcher.exe");
  EXPECT_EQ(app::LauncherFileNameFrom("C:\\Games\\Virelda\\launcher.exe"), "launcher.exe");
  EXPECT_EQ(app::LauncherFileNameFrom("./virelda-launcher --headless"), "virelda-launcher");
}

}  // namespace
}  // namespace app_test

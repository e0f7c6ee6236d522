// The page's directives as the controller applies them: one table of pages and what each must
// change, plus the few cases that need more than one binding or an installed version.
#include <functional>

#include "app/page_directives.h"
#include "platform/files.h"
#include "tests/app/controller_fixture.h"

using namespace app;
using namespace config;
using namespace patch;

namespace app_test {
namespace {

// One row of the directive table: its name becomes the test's name, its page is bound as a
// completed load, and its check then inspects the controller, scanner and recording window that
// binding changed.
struct DirectiveCase {
  const char* name;
  std::string page;
  std::function<void(const app::LauncherController&, UpdateScanner&, RecordingHost&)> check;
};

class PageBinding : public ControllerTest, public ::testing::WithParamInterface<DirectiveCase> {};

// Each row runs on a fresh fixture, so no row sees another's fields, scanner target or window
// calls.
TEST_P(PageBinding, AppliesDirective) {
  Bind(GetParam().page);
  GetParam().check(*controller_, scanner_, host_);
}

// Most rows put this first so that binding starts no run, and the check sees only what the
// directive itself set.
const char* kOff = "<!-- DISABLE_UPDATE : -->";

// The last argument turns each row's name into the test's name, so row names must be unique and
// usable as test names.
INSTANTIATE_TEST_SUITE_P(
    Vocabulary, PageBinding,
    ::testing::Values(
        DirectiveCase{
            "PortGiven", "<!-- UPDATE_PORT : 4000 -->",
            [](auto&, UpdateScanner& s, auto&) { EXPECT_EQ(s.target().serverPort, 4000); }},
        DirectiveCase{
            "PortZeroMeansDefault", "<!-- UPDATE_PORT : 0 -->",
            [](auto&, UpdateScanner& s, auto&) { EXPECT_EQ(s.target().serverPort, 38361); }},
        DirectiveCase{
            "MarkerWithoutBlanksIgnored", "<!--UPDATE_PORT: 4000 -->",
            [](auto&, UpdateScanner& s, auto&) { EXPECT_EQ(s.target().serverPort, 38361); }},
        DirectiveCase{"NoServerUsesDefaultAddress", "<p>plain</p>",
                      [](const app::LauncherController& c, UpdateScanner& s, auto&) {
                        // Without UPDATE_SERVER or DISABLE_UPDATE the field takes the default
                        // address and a run starts, so the state has left IDLE.
                        EXPECT_EQ(c.Fields().updateServer, app::kDefaultServerAddress);
                        EXPECT_NE(s.GetProgress().state, UpdateScanner::STATE_IDLE);
                      }},
        DirectiveCase{"DisableUpdateStopsTheStart",
                      std::string(kOff) + "<!-- UPDATE_SERVER : 127.0.0.1 -->",
                      [](const app::LauncherController& c, UpdateScanner& s, auto&) {
                        // DISABLE_UPDATE wins over a server given on the same page: the field is
                        // set and the scanner stays IDLE.
                        EXPECT_TRUE(c.Fields().updateDisabled);
                        EXPECT_EQ(s.GetProgress().state, UpdateScanner::STATE_IDLE);
                      }},
        DirectiveCase{"ValueTrimmedAndEmptyAllowed",
                      std::string(kOff) + "<!-- EXECUTE_FILENAME :   -->",
                      [](const app::LauncherController& c, auto&, auto&) {
                        // Blanks around a value are trimmed, and a value left empty is still
                        // taken, not ignored.
                        EXPECT_EQ(c.Fields().executeFileName, "");
                      }},
        DirectiveCase{"ConfirmFlagAnywhere",
                      std::string(kOff) + "<script>var CONFIRM_ON_EXIT=1;</script>",
                      [](const app::LauncherController& c, auto&, auto&) {
                        // This flag is found anywhere in the page source, not only inside a "<!--
                        // NAME : value -->" marker.
                        EXPECT_TRUE(c.Fields().confirmOnExit);
                      }},
        DirectiveCase{"AuthDefaults", kOff,
                      [](const app::LauncherController& c, auto&, auto&) {
                        // Without AUTH_IP or AUTH_PORT the default switches are appended to an
                        // empty argument, which leaves the leading blank.
                        EXPECT_EQ(c.Fields().launchArgument, " /auth_ip:127.0.0.1 /auth_port:7364");
                      }},
        DirectiveCase{
            "AuthGiven",
            std::string(kOff) +
                "<!-- LAUNCH_ARGUMENT : /x --><!-- AUTH_IP : 10.0.0.9 --><!-- AUTH_PORT : 99 -->",
            [](const app::LauncherController& c, auto&, auto&) {
              // Given values replace the defaults and follow the page's own argument after a
              // single blank.
              EXPECT_EQ(c.Fields().launchArgument, "/x /auth_ip:10.0.0.9 /auth_port:99");
            }},
        DirectiveCase{"CheckPidWithTarget",
                      std::string(kOff) + "<!-- CHECK_PID : 12 , pid.html -->",
                      [](const app::LauncherController& c, auto&, auto&) {
                        // CHECK_PID takes a number and a target separated by a comma; the next row
                        // shows that the number alone leaves the check off.
                        EXPECT_TRUE(c.Fields().checkPid);
                        EXPECT_EQ(c.Fields().checkPidNumber, 12);
                        EXPECT_EQ(c.Fields().checkPidTarget, "pid.html");
                      }},
        DirectiveCase{"CheckPidNumberAloneIgnored", std::string(kOff) + "<!-- CHECK_PID : 12 -->",
                      [](const app::LauncherController& c, auto&, auto&) {
                        EXPECT_FALSE(c.Fields().checkPid);
                      }},
        DirectiveCase{"AutoRepacking", std::string(kOff) + "<!-- AUTO_REPACKING : 300, 14 -->",
                      [](const app::LauncherController& c, auto&, auto&) {
                        // Two comma-separated numbers: the first is the size in MB, the second the
                        // number of days.
                        EXPECT_EQ(c.Fields().repackingMinMB, 300);
                        EXPECT_EQ(c.Fields().repackingRequestionDays, 14);
                      }},
        DirectiveCase{
            "SizeWithOneNumberChangesWidthOnly", std::string(kOff) + "<!-- LAUNCHER_SIZE : 640 -->",
            [](auto&, auto&, RecordingHost& h) { EXPECT_EQ(h.size, std::make_pair(640, 602)); }},
        DirectiveCase{"TransparencyMissingComponentIsZero",
                      std::string(kOff) + "<!-- TRANSPARENCY_COLOR : 255, 256 -->",
                      [](auto&, auto&, RecordingHost& h) {
                        // Only red is written as 255: the expectation shows that 256 adds nothing
                        // to the green byte and that the missing third value counts as zero.
                        EXPECT_EQ(h.color, std::optional<uint32_t>(0xFF0000));
                      }},
        DirectiveCase{"MoveBox", std::string(kOff) + "<!-- MOVE_BOX_RECT : 1,2, 30,40 -->",
                      [](auto&, auto&, RecordingHost& h) {
                        // Four numbers in the order left, top, right, bottom; this row checks the
                        // two ends.
                        EXPECT_EQ(h.moveBox.left, 1);
                        EXPECT_EQ(h.moveBox.bottom, 40);
                      }},
        DirectiveCase{"ErrorTextReplaced",
                      std::string(kOff) + "<!-- ERROR_MESSAGE_05 : Mirror gone -->",
                      [](auto&, auto&, auto&) { EXPECT_EQ(ErrorTexts[5], "Mirror gone"); }},
        DirectiveCase{
            "MaxFailedCountRaisesOnly",
            std::string(kOff) + "<!-- CHECKING_MAX_FAILED_FILE_COUNT : 20 -->",
            [](auto&, UpdateScanner& s, auto&) { EXPECT_EQ(s.options().maxFailedCount, 500); }},
        DirectiveCase{
            "MaxFailedCountRaised",
            std::string(kOff) + "<!-- CHECKING_MAX_FAILED_FILE_COUNT : 900 -->",
            [](auto&, UpdateScanner& s, auto&) { EXPECT_EQ(s.options().maxFailedCount, 900); }},
        DirectiveCase{"SingleBarChoosesImageFormat", std::string(kOff) + "SINGLE_PROGRESSBAR",
                      [](const app::LauncherController& c, auto&, auto&) {
                        // A bare word in the page, with no marker, is enough to choose the image
                        // bar format.
                        EXPECT_EQ(c.Fields().progressBarFormat, app::kImageBarFormat);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, StartRemovesTheCopyASelfUpdateLeft) {
  // Started through a quoted path with blanks and arguments behind it, the launcher knows its
  // own file name and deletes that name + ".old" in the working directory, nothing else.
  controller_.reset();
  // The name is taken from inside the quotes, up to the last path separator, so blanks in folders
  // and the arguments that follow do not reach it.
  commandLine_ = "\"/opt/my games/virelda/Patcher\" /force /app_name:X";
  // "virelda-launcher.old" matches the fixture's default command line, so its survival shows the
  // name came from this command line; "Patcher" itself must survive too.
  for (const char* name : {"Patcher.old", "virelda-launcher.old", "Patcher"}) {
    ASSERT_TRUE(platform::WriteFile(name, "x"));
  }
  // Make runs inside the fixture's working folder, so the relative names above are files in the
  // test's own folder.
  Make();
  EXPECT_EQ(controller_->Fields().launcherFileName, "Patcher");
  EXPECT_FALSE(std::filesystem::exists("Patcher.old"));
  EXPECT_TRUE(std::filesystem::exists("Patcher"));
  EXPECT_TRUE(std::filesystem::exists("virelda-launcher.old"));
}

// Worked through: in "/account:a /country:de" the country is not us; in "/country:us" that word is
// taken as the program, so no country is read; only the third binding turns variants on.
TEST_F(ControllerTest, CountryDecidesLocaleVariants) {
  // The argument is read as a command line: its first word stands for the program.
  Bind(std::string(kOff) + "<!-- LAUNCH_ARGUMENT : /account:a /country:de -->");
  EXPECT_FALSE(handler_.localeVariants);
  Bind(std::string(kOff) + "<!-- LAUNCH_ARGUMENT : /country:us -->");
  EXPECT_FALSE(handler_.localeVariants);
  Bind(std::string(kOff) + "<!-- LAUNCH_ARGUMENT : /account:a /country:us -->");
  EXPECT_TRUE(handler_.localeVariants);
}

// Binding does not start again from the page's argument: each load appends the switches to what
// the previous load left.
TEST_F(ControllerTest, EveryBindingAppendsTheAuthenticationSwitchesAgain) {
  Bind(std::string(kOff) + "<!-- AUTH_IP : 10.0.0.9 -->");
  Bind(std::string(kOff) + "<!-- AUTH_IP : 10.0.0.9 -->");
  EXPECT_EQ(controller_->Fields().launchArgument,
            " /auth_ip:10.0.0.9 /auth_port:7364 /auth_ip:10.0.0.9 /auth_port:7364");
}

// /force on the command line keeps updating on despite DISABLE_UPDATE, and the page's other
// directives, here the port, still apply.
TEST_F(ControllerTest, ForceOnTheCommandLineOverridesDisableUpdate) {
  controller_.reset();
  commandLine_ = "/opt/game/virelda-launcher /force";
  Make();
  Bind(std::string(kOff) + "<!-- UPDATE_PORT : 4001 -->");
  EXPECT_FALSE(controller_->Fields().updateDisabled);
  EXPECT_EQ(scanner_.target().serverPort, 4001);
}

// One MANUAL_UPDATE case: the installed version, the directive's value, the targets expected to
// open, the pages expected to load, and the quit code, where -1 is RecordingHost's untouched
// value.
struct ManualCase {
  const char* name;
  int32_t installed;
  const char* value;
  std::vector<std::string> opened;
  std::vector<std::string> navigated;
  int quit;
};

class ManualUpdate : public ControllerTest, public ::testing::WithParamInterface<ManualCase> {};

TEST_P(ManualUpdate, OpensTargetAndPage) {
  // The directive compares against the installed version, so that version must be set before the
  // page is bound.
  InstalledMainVersion = GetParam().installed;
  Bind(std::string(kOff) + "<!-- MANUAL_UPDATE : " + GetParam().value + " -->");
  EXPECT_EQ(host_.opened, GetParam().opened);
  EXPECT_EQ(host_.navigations, GetParam().navigated);
  EXPECT_EQ(host_.quit, GetParam().quit);
}

// The range includes its upper end (200 opens) and excludes 99; a value with only two parts loads
// no page and quits with 0; a single version piece is matched by its trailing number, 120 from
// "v1.2.120", so 121 misses.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ManualUpdate,
    ::testing::Values(
        ManualCase{
            "Inside", 150, "100-200|setup.exe|manual.html", {"setup.exe"}, {"manual.html"}, -1},
        ManualCase{"Below", 99, "100-200|setup.exe|manual.html", {}, {}, -1},
        ManualCase{"BlanksSeparateToo",
                   200,
                   "100-200 setup.exe manual.html",
                   {"setup.exe"},
                   {"manual.html"},
                   -1},
        ManualCase{"TwoPartsEndTheLauncher", 150, "100-200|setup.exe", {"setup.exe"}, {}, 0},
        ManualCase{"OnePieceEndingInDigits",
                   120,
                   "v1.2.120|https://x/setup|m.html",
                   {"https://x/setup"},
                   {"m.html"},
                   -1},
        ManualCase{"OnePieceOtherVersion", 121, "v1.2.120|https://x/setup|m.html", {}, {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A MANUAL_UPDATE page that leads back to itself, directly or through another page, opens its
// target once and is loaded once, however often the loads complete; the update stays off.
TEST_F(ControllerTest, ManualUpdateRedirectsOncePerRun) {
  const struct {
    const char* name;
    std::vector<std::string> pages;  // bound in turn, as each load completes
  } cases[] = {
      {"names itself", {"<!-- MANUAL_UPDATE : 100-200|setup.exe|self.html -->"}},
      {"two pages name each other",
       {"<!-- MANUAL_UPDATE : 100-200|setup.exe|b.html -->",
        "<!-- MANUAL_UPDATE : 100-200|other.exe|a.html -->"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The once-only rule holds for one launcher run, so each case needs a new controller and
    // cleared recordings.
    controller_.reset();  // a new launcher run
    host_.opened.clear();
    host_.navigations.clear();
    Make();
    InstalledMainVersion = 150;  // the controller read the (missing) stamps
    // Six loads in turn: with two pages that is a, b, a, b, a, b, yet only the first page's target
    // opens and one page is navigated to.
    for (int load = 0; load < 6; ++load) Bind(c.pages[static_cast<size_t>(load) % c.pages.size()]);
    EXPECT_EQ(host_.opened, std::vector<std::string>{"setup.exe"});
    EXPECT_EQ(host_.navigations.size(), 1u);
    EXPECT_TRUE(controller_->Fields().updateDisabled);
    EXPECT_EQ(scanner_.GetProgress().state, UpdateScanner::STATE_IDLE);
  }
}

TEST(PageDirectives, SurviveHostileValues) {
  // A marker without its closing "-->" yields no value at all.
  EXPECT_EQ(ReadPageDirective("<!-- A : x", "A"), std::nullopt);
  // Cut to 1023 characters (the blank after the colon is one of them), then trimmed.
  EXPECT_EQ(ReadPageDirective("<!-- A : " + std::string(5000, 'v') + " -->", "A")->size(),
            kDirectiveValueLimit - 1);
  // Preset values show which slots are written: the overlong first number is clamped to INT32_MAX,
  // and both numbers are counted.
  int32_t v[2] = {7, 8};
  EXPECT_EQ(ScanCommaInts("99999999999999, 5", 2, v), 2);
  EXPECT_EQ(v[0], INT32_MAX);
  // "+" becomes a blank, "%41" becomes 'A', and the cut-short "%4" at the end is dropped.
  EXPECT_EQ(DecodeFormText("a+b%41%4"), "a bA");
  EXPECT_EQ(DecodeFormText("%zz"), std::string(1, '\0'));
  // A text that does not end in digits has trailing number 0.
  EXPECT_EQ(TrailingNumber("v1.2.x"), 0);
}

// The decorations carry printf-style specifiers; what the status line shows must stay within
// kStatusTextLimit and still hold the file's name.
TEST_F(ControllerTest, HostilePageFormatsStayInsideTheirLimits) {
  Bind(std::string(kOff) + "<!-- FILENAME_DECO : %s%s%s%s%s%s%n%n%999999999d%p%x -->" +
       "<!-- UPDATE_STATUS_DECO : %n%s%s%s%s -->");
  PatchFileEntry entry;
  entry.fileName = "a.bin";
  entry.downloadSize = 10;
  // One pending file gives the progress a name to decorate, and ShowDownloadProgress is then
  // called directly rather than waiting for a timer tick.
  scanner_.Step().AddFileEntry(entry);
  controller_->ShowDownloadProgress(scanner_.GetProgress());
  EXPECT_LE(Element("FILENAME").size(), kStatusTextLimit);
  EXPECT_NE(Element("FILENAME").find("a.bin"), std::string::npos);
}

}  // namespace
}  // namespace app_test

// The launcher's controller in the window, against pages served by python's http.server on
// 127.0.0.1: what the page's frames, its OK and Cancel elements and its size do to the run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/launcher_controller.h"
#include "app/launcher_globals.h"
#include "apply/archive_slot.h"
#include "apply/update_applier.h"
#include "config/settings_tree.h"
#include "platform/message_box.h"
#include "tests/e2e/transfer_servers.h"
#include "tests/gui/gui_support.h"
#include "tests/support/process_guards.h"
#include "tests/support/recording_log.h"
#include "tests/support/temp_folder.h"
#include "tests/support/system_network.h"

namespace gui_test {
namespace {

using patch::UpdateScanner;

// The page's directives keep the update from starting: with them read, nothing connects.
const char kDirectives[] =
    "<!-- UPDATE_SERVER : 127.0.0.1 --><!-- DISABLE_UPDATE : 1 -->"
    "<!-- EXECUTE_FILENAME : marked.exe -->";

// Hands every event on to the controller and counts the completed loads.
class Relay : public app::BrowserEvents {
 public:
  app::BrowserEvents* to = nullptr;
  int topLoads = 0;
  int frameLoads = 0;
  std::vector<int> failures;

  bool OnBeforeNavigate(const std::string& url, const std::string& post_data) override {
    return to->OnBeforeNavigate(url, post_data);
  }
  void OnNavigateComplete(const std::string& url, const std::string& source,
                          bool top_frame) override {
    ++(top_frame ? topLoads : frameLoads);
    to->OnNavigateComplete(url, source, top_frame);
  }
  void OnNavigateError(const std::string& url, int status) override {
    failures.push_back(status);
    to->OnNavigateError(url, status);
  }
  void OnStatusTimer() override { to->OnStatusTimer(); }
  void OnEnterKey() override { to->OnEnterKey(); }
  void OnCloseRequest() override { to->OnCloseRequest(); }
  void OnForeignFrameCommand(const std::string& url) override { to->OnForeignFrameCommand(url); }
};

// One launcher: its own game folder, engine objects and scripted message boxes, the controller
// in a shown window. The controller's engine objects are its own, never the process-wide ones.
struct Launcher {
  test_support::TempDir folder;
  platform::ScriptedMessageBoxHost boxes;
  test_support::ScopedWorkingDir workingDir{folder.path()};
  UpdateScanner scanner{platform::Env::Default(), test_support::SystemNetwork(), 2000};
  apply::UpdateApplier handler{platform::Env::Default()};
  test_support::RecordingLog log;
  config::SettingsTree settings;
  Relay relay;
  app::qt::LauncherWindow window{&relay};
  std::unique_ptr<app::LauncherController> controller;

  Launcher() {
    app::ResetLauncherGlobals();
    patch::InstalledMainVersion = 0;
    app::ControllerSetup setup;
    setup.host = &window;
    setup.scanner = &scanner;
    setup.handler = &handler;
    setup.log = &log;
    setup.settings = &settings;
    setup.loadStartupSources = false;
    setup.readMachineGamePath = false;
    setup.singleInstanceFolder = folder.path();
    setup.commandLine = "/opt/game/virelda-launcher";
    controller = std::make_unique<app::LauncherController>(platform::Env::Default(), boxes, setup);
    relay.to = controller.get();
    window.ResizeAndCentre(800, 602);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
  }
  ~Launcher() {
    window.SetEvents(nullptr);
    window.StopStatusTimer();
    scanner.Cancel();
    controller.reset();
    apply::DestroySharedArchive();
  }
  std::string ElementText(const char* id) {
    return RunJs(window, QStringLiteral("(function(){var e=document.getElementById('%1');"
                                        "return e?e.textContent:'';})()")
                             .arg(QLatin1String(id)))
        .toString()
        .toStdString();
  }
};

class WindowController : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    pages_ = new test_support::TempDir();
    const std::string body = "<p>news of the day</p>";
    pages_->Write("plain.html",
                  std::string("<html><body>") + kDirectives + body + "</body></html>");
    pages_->Write("framed.html", std::string("<html><body>") + kDirectives + body +
                                     "<iframe src='inner.html'></iframe></body></html>");
    pages_->Write("inner.html", "<html><body><p>banner</p></body></html>");
    pages_->Write("buttons.html",
                  std::string("<html><body>") + kDirectives +
                      "<!-- CONFIRM_ON_EXIT -->"
                      "<button id=ButtonOK>OK</button>"
                      "<div id=ButtonCancel><span id=cancelLabel>Cancel</span></div>"
                      "<p id=elsewhere>text</p></body></html>");
    // Directives first, then filler past the bound of a page.
    std::string large = std::string("<html><body>") + kDirectives;
    while (large.size() <= app::kMaxPageBytes) large += "<p>filler filler filler filler</p>\n";
    pages_->Write("large.html", large + "</body></html>");
    server_ = StartHttpServer(pages_->path()).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete pages_;
  }
  void SetUp() override { ASSERT_NE(server_->port(), 0); }
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + path;
  }

  static test_support::TempDir* pages_;
  static PythonServer* server_;
};

test_support::TempDir* WindowController::pages_ = nullptr;
PythonServer* WindowController::server_ = nullptr;

// An inner frame finishes loading before the page's own source is known; the page is bound once,
// from that source, so a page with a frame completes exactly as the same page without one: the
// directives hold (nothing connects anywhere) and the launch argument got its switches once.
TEST_F(WindowController, PageWithAFrameIsBoundOnceFromItsOwnSource) {
  const struct {
    const char* page;
    int frames;
  } cases[] = {{"plain.html", 0}, {"framed.html", 1}};
  std::vector<std::string> arguments;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    Launcher launcher;
    launcher.window.Navigate(Url(c.page));
    ASSERT_TRUE(WaitUntil(
        [&] { return launcher.relay.topLoads >= 1 && launcher.relay.frameLoads >= c.frames; }));
    QTest::qWait(500);  // a late report of the frame gets its chance too
    EXPECT_EQ(launcher.relay.frameLoads, c.frames);
    EXPECT_EQ(launcher.scanner.GetProgress().state, UpdateScanner::STATE_IDLE);
    EXPECT_EQ(launcher.scanner.GetProgress().error, UpdateScanner::ERROR_NONE);
    EXPECT_TRUE(launcher.controller->Fields().updateDisabled);
    EXPECT_EQ(launcher.controller->Fields().executeFileName, "marked.exe");
    EXPECT_TRUE(launcher.relay.failures.empty());
    arguments.push_back(launcher.controller->Fields().launchArgument);
  }
  ASSERT_EQ(arguments.size(), 2u);
  EXPECT_EQ(arguments[0], arguments[1]);
}

// A script clicks the page's own OK and Cancel elements (Cancel through a child of it). Cancel
// runs the exit path as DESTROY does: the page switched the confirmation on, so the question
// comes first and Cancel keeps the launcher; OK ends the window without a question.
TEST_F(WindowController, PageButtonsOkAndCancelEndTheWindow) {
  const struct {
    const char* clicked;
    std::vector<platform::BoxAnswer> answers;
    size_t questions;
    std::optional<int> exitCode;
  } cases[] = {
      {"cancelLabel", {platform::BoxAnswer::Cancel}, 1, std::nullopt},
      {"cancelLabel", {platform::BoxAnswer::Ok}, 1, 0},
      {"ButtonOK", {}, 0, app::qt::LauncherWindow::kOkResult},
      {"elsewhere", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clicked);
    Launcher launcher;
    launcher.window.Navigate(Url("buttons.html"));
    ASSERT_TRUE(WaitUntil([&] { return launcher.relay.topLoads >= 1; }));
    for (platform::BoxAnswer answer : c.answers) launcher.boxes.QueueAnswer(answer);
    RunJs(launcher.window,
          QStringLiteral("document.getElementById('%1').click()").arg(QLatin1String(c.clicked)));
    if (c.questions > 0 || c.exitCode) {
      EXPECT_TRUE(WaitUntil([&] {
        return launcher.boxes.Shown().size() >= c.questions &&
               launcher.window.RequestedExitCode() == c.exitCode;
      }));
    }
    QTest::qWait(300);
    EXPECT_EQ(launcher.boxes.Shown().size(), c.questions);
    if (c.questions > 0 && !launcher.boxes.Shown().empty()) {
      EXPECT_EQ(launcher.boxes.Shown()[0].text, launcher.controller->Fields().exitConfirmMessage);
    }
    EXPECT_EQ(launcher.window.RequestedExitCode(), c.exitCode);
  }
}

// A page over the bound is not bound (its directives would have kept the update from starting):
// the error page says that the page is too large.
TEST_F(WindowController, PageOverTheBoundIsAnErrorPageThatSaysSo) {
  Launcher launcher;
  launcher.window.Navigate(Url("large.html"));
  std::string shown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = launcher.ElementText("ERROR_MESSAGE");
        return shown.find("too large") != std::string::npos;
      },
      90000))
      << shown;
  EXPECT_EQ(shown.rfind("Can't connect to index server(10) - the page is too large", 0), 0u)
      << shown;
  EXPECT_EQ(launcher.relay.failures, std::vector<int>{app::kPageTooLargeStatus});
  EXPECT_EQ(launcher.controller->Fields().executeFileName, "Kestrun.exe");
}

}  // namespace
}  // namespace gui_test

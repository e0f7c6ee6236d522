// What the window does to and for the page: inner-HTML writes by element id, the built-in error
// page, and the host's answers (no context menu, no external object, Shift + wheel swallowed,
// Enter the page leaves alone goes to the controller).
#include <gtest/gtest.h>

#include <QMenu>
#include <QWheelEvent>

#include "tests/e2e/transfer_servers.h"
#include "tests/gui/gui_support.h"

namespace gui_test {
namespace {

// The 3000 by 3000 pixel body gives the page room to scroll both down and sideways, PROGRESS_1 is
// the element the markup writes target, and the field's keydown handler cancels Enter so the page
// itself consumes that key.
const char kPage[] = R"HTML(<!DOCTYPE html>
<html><head><style>body{margin:0;width:3000px;height:3000px;background:#eef}</style></head><body>
<div id="PROGRESS_1">before</div><input id="field" onkeydown="if(event.key==='Enter')event.preventDefault()">
</body></html>)HTML";

// The suite shares one folder and one server; each test gets its own ShownWindow, which SetUp
// loads with page.html before the test body runs.
class PageContent : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    folder_ = new test_support::TempDir();
    folder_->Write("page.html", kPage);
    // release() leaves the server owned by the raw static pointer, which TearDownTestSuite
    // deletes.
    server_ = StartHttpServer(folder_->path()).release();
  }
  static void TearDownTestSuite() {
    // The server is deleted before the folder it serves from.
    delete server_;
    delete folder_;
  }
  void SetUp() override {
    // A port of 0 is taken as a server that did not start, and ends the test before any load is
    // tried.
    ASSERT_NE(server_->port(), 0);
    ASSERT_TRUE(shown_.Load("http://127.0.0.1:" + std::to_string(server_->port()) + "/page.html"));
  }
  // Results come back as text, so scripts that yield numbers convert them with toString() or
  // String() and checks compare strings.
  QString Js(const QString& script) { return RunJs(shown_.window, script).toString(); }

  static test_support::TempDir* folder_;
  static PythonServer* server_;
  ShownWindow shown_;
};
test_support::TempDir* PageContent::folder_ = nullptr;
PythonServer* PageContent::server_ = nullptr;

TEST_F(PageContent, SetElementHtmlWritesExactlyTheGivenMarkupIntoThatElement) {
  // Texts that break naive splicing into a script; the HTML parser turns CR into LF.
  struct Case {
    std::string text;
    std::string read_back;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"quotes \" ' and back\\slash", "quotes \" ' and back\\slash"},
      {"line\nbreak\r and \xE2\x80\xA8 separator", "line\nbreak\n and \xE2\x80\xA8 separator"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each pass replaces the previous span, so getElementById('inner') always reads the span just
    // written, and textContent holds only the case's text.
    shown_.window.SetElementHtml("PROGRESS_1", "<span id=\"inner\">" + c.text + "</span>");
    EXPECT_EQ(Js("document.getElementById('inner').textContent").toStdString(), c.read_back);
  }
  // Markup stays markup, and a script inserted through innerHTML never runs.
  shown_.window.SetElementHtml("PROGRESS_1", "</script><script>document.title='pwned'</script>");
  // The leading end tag has no open script to close, so only the second tag makes a script
  // element, and the count is 1.
  EXPECT_EQ(
      Js("document.getElementById('PROGRESS_1').querySelectorAll('script').length.toString()"),
      "1");
  EXPECT_NE(Js("document.title"), "pwned");
  // No such element: nothing changes, nothing fails.
  shown_.window.SetElementHtml("NO_SUCH_ID", "x");
  // After writing into a missing id, PROGRESS_1 still has its one child, the script element from
  // the write above.
  EXPECT_EQ(Js("document.getElementById('PROGRESS_1').children.length.toString()"), "1");
}

TEST_F(PageContent, ErrorPageIsShownAndItsLinksAreAskedAbout) {
  // Clearing completions means the completion waited for below can only be the error page's.
  shown_.events.completions.clear();
  shown_.window.ShowErrorPage(
      "<html><body><a id=close href='action://DESTROY/'>Close [X]</a><span "
      "id=ERROR_MESSAGE></span></body></html>");
  ASSERT_TRUE(WaitUntil([&] { return shown_.events.LastTopCompletion() != nullptr; }));
  EXPECT_NE(shown_.events.LastTopCompletion()->source.find("Close [X]"), std::string::npos);
  shown_.window.SetElementHtml("ERROR_MESSAGE", "Can't connect to index server(10)");
  EXPECT_EQ(Js("document.getElementById('ERROR_MESSAGE').textContent"),
            "Can't connect to index server(10)");
  SaveScreenshot(shown_.window, "error_page.png");
  Js("document.getElementById('close').click()");
  EXPECT_TRUE(
      WaitUntil([&] { return shown_.events.LastNavigationTo("action://destroy/") != nullptr; }));
  EXPECT_TRUE(shown_.events.failures.empty());
}

// Scans every top-level widget for a visible QMenu; used as the condition of WaitUntil.
bool MenuVisible() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible() && qobject_cast<QMenu*>(top)) return true;
  }
  return false;
}

TEST_F(PageContent, HostAnswersNoMenuNoExternalObjectAndNoShiftWheel) {
  QTest::mouseClick(shown_.RenderWidget(), Qt::RightButton, Qt::NoModifier, QPoint(200, 200));
  // A context menu shown within 1000 ms would make WaitUntil return true.
  EXPECT_FALSE(WaitUntil(MenuVisible, 1000));

  EXPECT_EQ(Js("typeof window.external"), "undefined");
  // Assigning to window.external from the page does not replace it: its type stays "undefined".
  EXPECT_EQ(Js("window.external = {run: 1}; typeof window.external"), "undefined");

  struct Case {
    const char* what;
    Qt::KeyboardModifiers modifiers;
    bool scrolls;
  };
  const Case cases[] = {{"wheel alone", Qt::NoModifier, true},
                        {"shift + wheel", Qt::ShiftModifier, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The trailing '' gives the script a string result; the wait makes each case start from the
    // top-left corner.
    Js("window.scrollTo(0, 0); ''");
    ASSERT_TRUE(WaitUntil([&] { return Js("String(window.scrollX + window.scrollY)") == "0"; }));
    QWidget* target = shown_.RenderWidget();
    const QPointF at(300, 300);
    // Three notches of -120 each, sent straight to the render widget.
    for (int i = 0; i < 3; ++i) {
      QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                        c.modifiers, Qt::NoScrollPhase, false);
      QApplication::sendEvent(target, &wheel);
    }
    // The check sums scrollX and scrollY, so a sideways scroll from Shift + wheel across the 3000
    // pixel width would also count as moving.
    const bool moved =
        WaitUntil([&] { return Js("String(window.scrollX + window.scrollY)") != "0"; }, 2000);
    EXPECT_EQ(moved, c.scrolls);
  }
}

TEST_F(PageContent, EnterReachesTheControllerUnlessThePageConsumesIt) {
  // The click at (500, 500) lands on the body, away from the field, so Enter is not cancelled and
  // reaches the controller once.
  QTest::mouseClick(shown_.RenderWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(500, 500));
  QTest::keyClick(shown_.RenderWidget(), Qt::Key_Return);
  EXPECT_TRUE(WaitUntil([&] { return shown_.events.enters == 1; }));

  Js("document.getElementById('field').focus(); ''");
  // With focus in the field, its keydown handler cancels Enter, so after the wait the count is
  // still 1.
  QTest::keyClick(shown_.RenderWidget(), Qt::Key_Return);
  QTest::qWait(500);
  EXPECT_EQ(shown_.events.enters, 1);
}

}  // namespace
}  // namespace gui_test

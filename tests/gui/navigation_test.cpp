// Navigations of the launcher window against pages served by python's http.server on 127.0.0.1:
// every navigation is asked about first, "action://" never navigates, posted forms bring their
// body, completed loads bring the page source, failures (and only failures) are reported.
#include <gtest/gtest.h>

#include <algorithm>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QMouseEvent>
#include <QWebEngineProfile>

#include "tests/e2e/transfer_servers.h"
#include "tests/gui/gui_support.h"

namespace gui_test {
namespace {

// Records every URL handed to the desktop's opener for the "action" scheme.
class DesktopOpener : public QObject {
  Q_OBJECT
 public:
  QStringList opened;
 public slots:
  void open(const QUrl& url) { opened << url.toString(); }
};

const char kIndex[] = R"HTML(<!DOCTYPE html>
<html><head><title>index</title>
<!-- MOVE_BOX_RECT : 0,0,800,40 -->
<style>body{margin:0;background:#fff;font:16px sans-serif} .at{position:absolute;width:120px;height:40px}</style>
</head><body>
<a class="at" id="launch" style="left:20px;top:100px;background:#8c8" href="action://LAUNCH/">Launch</a>
<form action="action://CHECK/"><input class="at" style="left:20px;top:160px" id="check" name="check" type="submit" value="Check"></form>
<form id="post" method="post" action="/posted.html">
 <input name="upsv" value="patch.example"><input name="argu" value="a b&amp;c=%"><input type="hidden" name="app_name" value="VURUZ">
 <input name="exe_name" value="Kestrun.exe"><input class="at" style="left:20px;top:220px" type="submit" id="go" value="Go">
</form>
<form id="plain" method="get" action="/posted.html"><input name="q" value="1"></form>
<form id="refused" method="post" action="/blocked.html"><input name="upsv" value="x"></form>
</body></html>)HTML";

// Asks for "action://" URLs as resources, never as navigations; records how each request ended.
const char kResources[] = R"HTML(<html><body>
<img id=pic src="action://START/" onload="window.picture='loaded'" onerror="window.picture='failed'">
<script>
fetch('action://LAUNCH/').then(function () { window.fetched = 'answered'; },
                               function () { window.fetched = 'refused'; });
</script></body></html>)HTML";

class Navigation : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    folder_ = new test_support::TempDir();
    folder_->Write("index.html", kIndex);
    folder_->Write("posted.html", "<html><body>posted</body></html>");
    folder_->Write("blocked.html", "<html><body>blocked</body></html>");
    folder_->Write(
        "frames.html",
        "<html><body><!-- TOP_MARK : 1 --><iframe src='inner.html'></iframe></body></html>");
    folder_->Write("resources.html", kResources);
    folder_->Write("inner.html",
                   "<html><body><!-- INNER_MARK : 2 --><p id=x>inner</p></body></html>");
    server_ = StartHttpServer(folder_->path()).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }
  void SetUp() override {
    ASSERT_NE(server_->port(), 0);
    shown_.events.cancel = [](const std::string& url) {
      return url.find("blocked") != std::string::npos;
    };
    ASSERT_TRUE(shown_.Load(Url("index.html")));
  }
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + path;
  }
  QString CurrentUrl() { return shown_.window.Page()->url().toString(); }
  void Click(QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(shown_.RenderWidget(), button, Qt::NoModifier, at);
  }

  static test_support::TempDir* folder_;
  static PythonServer* server_;
  ShownWindow shown_;
};
test_support::TempDir* Navigation::folder_ = nullptr;
PythonServer* Navigation::server_ = nullptr;

TEST_F(Navigation, ActionUrlsReachTheControllerAndNeverNavigate) {
  struct Case {
    const char* how;
    std::function<void(Navigation&)> trigger;
    const char* expected;  // the host comes lower-cased from the engine
  };
  const Case cases[] = {
      {"script sets location",
       [](Navigation& t) { RunJs(t.shown_.window, "location.href='action://START/'"); },
       "action://start/"},
      {"script without trailing slash",
       [](Navigation& t) { RunJs(t.shown_.window, "location.href='action://retry'"); },
       "action://retry"},
      {"mouse click on a link", [](Navigation& t) { t.Click(QPoint(60, 120)); },
       "action://launch/"},
      {"mouse click on a form's button", [](Navigation& t) { t.Click(QPoint(60, 180)); },
       "action://check/?check=Check"},
  };
  const QString page = CurrentUrl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    shown_.events.navigations.clear();
    c.trigger(*this);
    ASSERT_TRUE(WaitUntil([&] { return shown_.events.LastNavigationTo(c.expected) != nullptr; }));
    EXPECT_EQ(shown_.events.LastNavigationTo(c.expected)->url, c.expected);
    EXPECT_TRUE(shown_.events.LastNavigationTo(c.expected)->post_data.empty());
  }
  QTest::qWait(300);
  EXPECT_EQ(CurrentUrl(), page);
  EXPECT_TRUE(shown_.events.failures.empty()) << shown_.events.failures[0].url;
  // Only the index page ever completed.
  for (const auto& done : shown_.events.completions) EXPECT_EQ(done.url, Url("index.html"));
}

TEST_F(Navigation, PostedFormBodyArrivesWithTheNavigationItStarts) {
  // The submit button has no name, so it adds no field.
  const std::string body =
      "upsv=patch.example&argu=a+b%26c%3D%25&app_name=VURUZ&exe_name=Kestrun.exe";
  struct Case {
    const char* how;
    std::function<void(Navigation&)> trigger;
  };
  const Case cases[] = {
      {"mouse click on the submit button", [](Navigation& t) { t.Click(QPoint(60, 240)); }},
      {"script calls form.submit()",
       [](Navigation& t) { RunJs(t.shown_.window, "document.getElementById('post').submit()"); }},
      {"script calls form.requestSubmit()",
       [](Navigation& t) {
         RunJs(t.shown_.window, "document.getElementById('post').requestSubmit()");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    shown_.events.navigations.clear();
    c.trigger(*this);
    // (http.server answers POST with 501; the body is what matters here.)
    ASSERT_TRUE(
        WaitUntil([&] { return shown_.events.LastNavigationTo(Url("posted.html")) != nullptr; }));
    const auto* posted = shown_.events.LastNavigationTo(Url("posted.html"));
    ASSERT_NE(posted, nullptr);
    EXPECT_EQ(posted->post_data, body);
    ASSERT_TRUE(shown_.Load(Url("index.html")));
  }

  // A GET form and a plain navigation after a post carry no body.
  shown_.events.navigations.clear();
  RunJs(shown_.window, "document.getElementById('plain').submit()");
  ASSERT_TRUE(
      WaitUntil([&] { return shown_.events.LastNavigationTo(Url("posted.html?q=1")) != nullptr; }));
  EXPECT_EQ(shown_.events.LastNavigationTo(Url("posted.html?q=1"))->post_data, "");

  // The controller's answer decides: a cancelled post leaves the page where it is, and reports
  // no failure.
  ASSERT_TRUE(shown_.Load(Url("index.html")));
  shown_.events.navigations.clear();
  shown_.events.failures.clear();
  RunJs(shown_.window, "document.getElementById('refused').submit()");
  ASSERT_TRUE(
      WaitUntil([&] { return shown_.events.LastNavigationTo(Url("blocked.html")) != nullptr; }));
  EXPECT_EQ(shown_.events.LastNavigationTo(Url("blocked.html"))->post_data, "upsv=x");
  QTest::qWait(300);
  EXPECT_EQ(CurrentUrl().toStdString(), Url("index.html"));
  EXPECT_TRUE(shown_.events.failures.empty());
}

// Inner frames that command: one navigates to "action://START/", one posts a form with a patch
// server. From frames of the page's own origin both reach the controller; once the page holds a
// frame of another origin (another port is another origin), neither does, and both are reported
// as ignored.
TEST_F(Navigation, CommandsOfInnerFramesCountOnlyWithoutAFrameOfAnotherOrigin) {
  std::unique_ptr<PythonServer> other = StartHttpServer(folder_->path());
  ASSERT_NE(other->port(), 0);
  folder_->Write("frame_action.html",
                 "<html><body><script>addEventListener('message', function () {"
                 " location.href = 'action://START/'; });</script></body></html>");
  folder_->Write("frame_form.html",
                 "<html><body><form id=f method=post action='posted.html'>"
                 "<input name=upsv value=127.0.0.9></form><script>addEventListener('message',"
                 " function () { document.getElementById('f').submit(); });</script></body></html>");
  struct Case {
    const char* what;
    int framePort;
    bool obeyed;
  };
  const Case cases[] = {
      {"frames of the page's own origin", server_->port(), true},
      {"frames of another origin", other->port(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = "http://127.0.0.1:" + std::to_string(c.framePort) + "/";
    folder_->Write("framed.html", "<html><body><iframe src='" + base +
                                      "frame_action.html'></iframe><iframe src='" + base +
                                      "frame_form.html'></iframe></body></html>");
    shown_.events.navigations.clear();
    shown_.events.ignored.clear();
    ASSERT_TRUE(shown_.Load(Url("framed.html")));
    // The frames command once the page has loaded (a command while it loads stops the load).
    RunJs(shown_.window, "for (var i = 0; i < frames.length; ++i) frames[i].postMessage('go', '*')");
    const std::string posted = base + "posted.html";
    if (c.obeyed) {
      ASSERT_TRUE(WaitUntil([&] {
        return shown_.events.LastNavigationTo("action://start/") != nullptr &&
               shown_.events.LastNavigationTo(posted) != nullptr;
      })) << [&] {
        std::string seen;
        for (const auto& n : shown_.events.navigations) seen += n.url + " [" + n.post_data + "]\n";
        return seen;
      }();
      EXPECT_EQ(shown_.events.LastNavigationTo(posted)->post_data, "upsv=127.0.0.9");
      EXPECT_TRUE(shown_.events.ignored.empty());
    } else {
      ASSERT_TRUE(WaitUntil([&] { return shown_.events.ignored.size() >= 2; }))
          << shown_.events.ignored.size();
      EXPECT_EQ(shown_.events.LastNavigationTo("action://"), nullptr);
      // The frame may still go to the page it posts to, without the form's fields.
      const auto* navigation = shown_.events.LastNavigationTo(posted);
      if (navigation) {
        EXPECT_EQ(navigation->post_data, "");
      }
      EXPECT_NE(std::find(shown_.events.ignored.begin(), shown_.events.ignored.end(),
                          "action://start/"),
                shown_.events.ignored.end());
    }
  }
}

TEST_F(Navigation, CompletedLoadsCarryThePageSourceOfTheTopFrameAndEachInnerFrame) {
  const auto* index = shown_.events.LastTopCompletion();
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->source.find("<!-- MOVE_BOX_RECT : 0,0,800,40 -->"), std::string::npos)
      << index->source;

  shown_.events.completions.clear();
  ASSERT_TRUE(shown_.Load(Url("frames.html")));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& c : shown_.events.completions)
      if (!c.top_frame) return true;
    return false;
  }));
  for (const auto& c : shown_.events.completions) {
    if (c.top_frame) {
      EXPECT_EQ(c.url, Url("frames.html"));
      EXPECT_NE(c.source.find("<!-- TOP_MARK : 1 -->"), std::string::npos);
    } else {
      EXPECT_EQ(c.url, Url("inner.html"));
      EXPECT_NE(c.source.find("<!-- INNER_MARK : 2 -->"), std::string::npos);
      EXPECT_EQ(c.source.find("TOP_MARK"), std::string::npos);
    }
  }
  // The inner frame's navigation was asked about as well.
  EXPECT_NE(shown_.events.LastNavigationTo(Url("inner.html")), nullptr);
}

// Resource requests of the command scheme (an image, a fetch) are refused inside the engine: the
// profile has the refusing handler, the requests fail, the controller is asked about no navigation,
// nothing goes to the desktop's opener and the page stays.
TEST_F(Navigation, ActionUrlsAsResourcesAreRefusedAndNavigateNowhere) {
  DesktopOpener opener;
  QDesktopServices::setUrlHandler(QStringLiteral("action"), &opener, "open");
  EXPECT_NE(shown_.window.Page()->profile()->urlSchemeHandler("action"), nullptr);
  shown_.events.navigations.clear();
  ASSERT_TRUE(shown_.Load(Url("resources.html")));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return RunJs(shown_.window, "String(window.picture) + ' ' + String(window.fetched)")
                   .toString() == "failed refused";
      },
      10000))
      << RunJs(shown_.window, "String(window.picture) + ' ' + String(window.fetched)")
             .toString()
             .toStdString();
  QTest::qWait(300);
  QDesktopServices::unsetUrlHandler(QStringLiteral("action"));

  for (const auto& n : shown_.events.navigations) EXPECT_EQ(n.url, Url("resources.html"));
  EXPECT_EQ(CurrentUrl().toStdString(), Url("resources.html"));
  EXPECT_TRUE(shown_.events.failures.empty());
  EXPECT_TRUE(opener.opened.isEmpty()) << opener.opened.join(' ').toStdString();
}

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(Navigation, FailedLoadsAreReportedAndCancelledOnesAreNot) {
  // Cancelled by the controller, stopped while loading: no failure.
  shown_.window.Navigate(Url("blocked.html"));
  ASSERT_TRUE(
      WaitUntil([&] { return shown_.events.LastNavigationTo(Url("blocked.html")) != nullptr; }));
  shown_.window.Navigate(Url("posted.html"));
  shown_.window.StopLoading();
  QTest::qWait(500);
  EXPECT_TRUE(shown_.events.failures.empty())
      << shown_.events.failures[0].url << " " << shown_.events.failures[0].status;

  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/launcher.html";
  shown_.window.Navigate(unreachable);
  ASSERT_TRUE(WaitUntil([&] { return !shown_.events.failures.empty(); }));
  EXPECT_EQ(shown_.events.failures[0].url, unreachable);
  EXPECT_LT(shown_.events.failures[0].status, 0);

  shown_.events.failures.clear();
  shown_.window.Navigate(Url("missing.html"));
  ASSERT_TRUE(WaitUntil([&] { return !shown_.events.failures.empty(); }));
  EXPECT_EQ(shown_.events.failures[0].url, Url("missing.html"));
  EXPECT_EQ(shown_.events.failures[0].status, 404);
}

}  // namespace
}  // namespace gui_test

#include "navigation_test.moc"

// Support for the window tests: a controller stand-in that records what the window reports, the
// launcher window shown on the test display, and waits that keep the Qt event loop running.
#pragma once

#include <QApplication>
#include <QTest>
#include <QVariant>
#include <QWebEngineView>

#include <functional>
#include <string>
#include <vector>

#include "app/browser_host.h"
#include "app/qt/launcher_page.h"
#include "app/qt/launcher_window.h"

namespace gui_test {

// Records every event; cancels the navigations `cancel` answers true for.
class RecordingEvents : public app::BrowserEvents {
 public:
  struct Navigation {
    std::string url;
    std::string post_data;
  };
  struct Completion {
    std::string url;
    std::string source;
    bool top_frame;
  };
  struct Failure {
    std::string url;
    int status;
  };

  std::function<bool(const std::string& url)> cancel;
  std::vector<Navigation> navigations;
  std::vector<Completion> completions;
  std::vector<Failure> failures;
  int ticks = 0;
  int enters = 0;
  int closes = 0;

  bool OnBeforeNavigate(const std::string& url, const std::string& post_data) override {
    navigations.push_back({url, post_data});
    return cancel && cancel(url);
  }
  void OnNavigateComplete(const std::string& url, const std::string& source,
                          bool top_frame) override {
    completions.push_back({url, source, top_frame});
  }
  void OnNavigateError(const std::string& url, int status) override {
    failures.push_back({url, status});
  }
  void OnStatusTimer() override { ++ticks; }
  void OnEnterKey() override { ++enters; }
  void OnCloseRequest() override { ++closes; }
  std::vector<std::string> ignored;  // commands from frames of another origin
  void OnForeignFrameCommand(const std::string& url) override { ignored.push_back(url); }

  // The last navigation whose URL starts with `prefix`, or null.
  const Navigation* LastNavigationTo(const std::string& prefix) const {
    for (auto it = navigations.rbegin(); it != navigations.rend(); ++it) {
      if (it->url.rfind(prefix, 0) == 0) return &*it;
    }
    return nullptr;
  }
  const Completion* LastTopCompletion() const {
    for (auto it = completions.rbegin(); it != completions.rend(); ++it) {
      if (it->top_frame) return &*it;
    }
    return nullptr;
  }
};

// Keeps the event loop running until `done` holds or `timeout_ms` passed; answers `done()`.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 30000) {
  return QTest::qWaitFor(done, timeout_ms);
}

// Runs `script` in the page's own script world and answers its result.
inline QVariant RunJs(app::qt::LauncherWindow& window, const QString& script) {
  QVariant result;
  bool finished = false;
  window.Page()->runJavaScript(script, [&](const QVariant& value) {
    result = value;
    finished = true;
  });
  WaitUntil([&] { return finished; });
  return result;
}

// The launcher window with a recorder, shown on the test display and loading `url`; waits for
// the top frame's completion.
struct ShownWindow {
  RecordingEvents events;
  app::qt::LauncherWindow window{&events};

  ShownWindow() {
    window.ResizeAndCentre(800, 602);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
  }
  // Opens `url` and waits for its completion; answers false on a time-out.
  bool Load(const std::string& url) {
    const size_t before = events.completions.size();
    window.Navigate(url);
    return WaitUntil([&] {
      for (size_t i = before; i < events.completions.size(); ++i) {
        if (events.completions[i].top_frame && events.completions[i].url == url) return true;
      }
      return false;
    });
  }
  QWidget* RenderWidget() const { return window.View()->focusProxy(); }
};

// Where screenshots go (kept as test artefacts in the build folder).
std::string ArtefactPath(const std::string& name);
// Saves a screenshot of the window; answers the file's path.
std::string SaveScreenshot(QWidget& window, const std::string& name);

}  // namespace gui_test

// The launcher's window on Qt WebEngine: a frameless top-level widget titled "Virelda Launcher"
// whose whole face is a QWebEngineView, implementing app::BrowserHost.
//
// What the window does on its own:
//  - every navigation of the page and its frames is reported to BrowserEvents::OnBeforeNavigate
//    before it happens, with the body of a posted form; "action://" navigations are always
//    refused, and reported from the event loop right after (never from inside the engine's
//    callback), so the controller may show boxes or navigate from its answer;
//  - after every completed load of the top frame the page source (the serialised live document)
//    goes to OnNavigateComplete(url, source, true), after every inner frame's load its document to
//    OnNavigateComplete(url, source, false);
//  - a failed load goes to OnNavigateError with the HTTP status or the engine's negative network
//    code; loads that were aborted (a refused or replaced navigation, StopLoading) are not
//    failures;
//  - a page over app::kMaxPageBytes (its serialised source) is not handed over for binding: it
//    goes to OnNavigateError(url, app::kPageTooLargeStatus);
//  - a click on the top page's element with the id "ButtonCancel" goes to OnCloseRequest (the
//    controller's exit path); one on "ButtonOK" ends the event loop with kOkResult, as the OK
//    button of a dialog ends it, without asking the controller;
//  - no context menu, no window.external, no pop-up windows; Shift + mouse wheel is swallowed, the
//    wheel alone scrolls; Enter that the page did not consume goes to OnEnterKey; closing the
//    window by other means than the page goes to OnCloseRequest;
//  - pressing the left button strictly inside the move box and moving drags the window (moved by
//    hand, so no window manager is needed); the status timer's ticks also follow the cursor while
//    dragging, so the window keeps up when the cursor leaves it;
//  - with a transparency colour set, the window's shape leaves out every pixel of that colour and
//    is rebuilt whenever the page repaints.
//
// Threads: create, call and destroy on the Qt user-interface thread only, after the "action"
// scheme was registered (RegisterActionScheme, window_face.h) and a QApplication exists.
// Ownership: the events object is not owned; SetEvents(nullptr) detaches it.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <optional>

#include "app/browser_host.h"

class QWebEngineView;
class QWebEngineLoadingInfo;

namespace app::qt {

class LauncherPage;

class LauncherWindow : public QWidget, public app::BrowserHost {
  Q_OBJECT

 public:
  // The exit status of a window ended by the page's "ButtonOK" (the launcher's ordinary end).
  static constexpr int kOkResult = 0;

  explicit LauncherWindow(app::BrowserEvents* events = nullptr);
  ~LauncherWindow() override;

  void SetEvents(app::BrowserEvents* events) { events_ = events; }

  // app::BrowserHost
  void Navigate(const std::string& url) override;
  void ShowErrorPage(const std::string& html) override;
  void StopLoading() override;
  void SetElementHtml(const std::string& id, const std::string& html) override;
  void ResizeAndCentre(int width, int height) override;
  void SetTransparencyColor(std::optional<std::uint32_t> rgb) override;
  void SetMoveBox(const app::WindowBox& box) override;
  void Minimize() override;
  void Restore() override;
  void StartStatusTimer(int period_ms) override;
  void StopStatusTimer() override;
  void PostQuit(int exit_code) override;
  bool OpenExternal(const std::string& target) override;

  // For tests and the benchmark: the view and its page.
  QWebEngineView* View() const { return view_; }
  LauncherPage* Page() const { return page_; }
  bool Dragging() const { return dragging_; }
  // The exit code of the last PostQuit, also when no event loop ran to take it.
  std::optional<int> RequestedExitCode() const { return requestedExit_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool AskAboutNavigation(const QUrl& url, const std::string& post_data);
  void OnLoadingChanged(const QWebEngineLoadingInfo& info);
  void WatchRenderWidget(QObject* child);
  // Runs `call` now, or from the event loop when the engine is in the middle of asking about a
  // navigation (it must not be re-entered from there).
  void WhenPageIsFree(std::function<void()> call);
  void DragWindowTo(const QPoint& global);
  void ScheduleShapeUpdate();
  void UpdateShape();

  app::BrowserEvents* events_;
  QWebEngineView* view_;
  LauncherPage* page_;
  QTimer statusTimer_;
  QTimer shapeTimer_;
  app::WindowBox moveBox_;
  bool dragging_ = false;
  QPoint lastDragPoint_;
  std::optional<std::uint32_t> keyColour_;
  bool grabbing_ = false;
  quint64 loadGeneration_ = 0;
  std::deque<std::function<void()>> deferred_;
  std::optional<int> requestedExit_;
};

}  // namespace app::qt

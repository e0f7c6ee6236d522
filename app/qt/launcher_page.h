// The web page of the launcher window: asks about every navigation, catches posted form bodies
// and the sources of inner frames, and keeps page scripts away from anything else.
//
// Threads: the Qt user-interface thread only.
#pragma once

#include <QWebEnginePage>

#include <functional>
#include <optional>
#include <string>

#include "app/qt/page_scripts.h"

namespace app::qt {

class LauncherPage : public QWebEnginePage {
  Q_OBJECT

 public:
  // Asked before every navigation of the page or one of its frames, with the url-encoded body of
  // a posted form (empty when there is none). Answers true to cancel. "action://" navigations are
  // refused whatever it answers.
  using NavigationQuestion = std::function<bool(const QUrl& url, const std::string& post_data)>;

  explicit LauncherPage(QObject* parent = nullptr);

  void SetNavigationQuestion(NavigationQuestion question) { question_ = std::move(question); }

  // True while the navigation question is being asked: a call back into the page then has to wait
  // for the event loop.
  bool AskingAboutNavigation() const { return asking_; }

 signals:
  // An inner frame finished loading (reported by the document script).
  void frameLoaded(const QString& url, const QString& source);
  // A command ("action://" or a posted form) from an inner frame was ignored, because the page
  // holds a frame of another origin than its own.
  void foreignFrameCommandIgnored(const QUrl& url);
  // The element with the id "ButtonOK" or "ButtonCancel" of the top frame was clicked.
  void pageButtonClicked(const QString& id);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int lineNumber, const QString& sourceID) override;
  // No pop-up windows: window.open and target=_blank links open nothing.
  QWebEnginePage* createWindow(WebWindowType type) override { return nullptr; }

 private:
  NavigationQuestion question_;
  std::optional<FormReport> pendingForm_;
  bool asking_ = false;
  // The top page's origin and whether any inner frame of it has gone to another origin. The
  // engine does not say which frame asks for a navigation, so once a page holds a frame of
  // another origin (a banner, a news widget), no inner frame of that page commands anything.
  QString pageOrigin_;
  bool foreignFrame_ = false;
};

// True for URLs of the launcher's command scheme ("action://...").
bool IsActionUrl(const QUrl& url);

// "scheme://host:port" of a web URL; local files share one origin. Empty for URLs that take the
// origin of the document that opened them (about:blank, about:srcdoc).
QString OriginOf(const QUrl& url);

}  // namespace app::qt

#include "app/qt/launcher_page.h"

#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

namespace app::qt {

namespace {

// A form's action URL and the URL of the navigation it causes compare equal once both are parsed
// the same way (the engine lower-cases hosts and drops fragments from requests).
bool SameTarget(const QString& action, const QUrl& url) {
  const QUrl parsed(action);
  return parsed.isValid() && parsed.adjusted(QUrl::RemoveFragment | QUrl::NormalizePathSegments) ==
                                 url.adjusted(QUrl::RemoveFragment | QUrl::NormalizePathSegments);
}

// The engine lets pages navigate to a registered scheme only when the profile has a handler for
// it. Command URLs never get this far (the navigation question refuses them); should one arrive,
// it is denied.
class RefusingSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
  }
};

}  // namespace

bool IsActionUrl(const QUrl& url) {
  return url.scheme().compare(QLatin1String("action"), Qt::CaseInsensitive) == 0;
}

QString OriginOf(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("about")) return {};
  if (scheme == QLatin1String("file")) return QStringLiteral("file://");
  if (url.host().isEmpty()) return scheme + QStringLiteral(":opaque");  // data:, blob: ...
  const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
  return scheme + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':') +
         QString::number(port);
}

LauncherPage::LauncherPage(QObject* parent) : QWebEnginePage(parent) {
  QWebEngineProfile* engine_profile = profile();
  if (!engine_profile->urlSchemeHandler("action")) {
    engine_profile->installUrlSchemeHandler("action", new RefusingSchemeHandler(engine_profile));
  }

  QWebEngineScript script;
  script.setName(QStringLiteral("virelda-document"));
  script.setSourceCode(DocumentCreationScript());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  scripts().insert(script);

  QWebEngineSettings* s = settings();
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
  s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
  s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
  s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
}

bool LauncherPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  // A reported form body belongs to the very next navigation, and only when that navigation goes
  // where the form posts to; anything else drops it.
  std::string post_data;
  if (pendingForm_ && SameTarget(pendingForm_->action, url))
    post_data = pendingForm_->body.toStdString();
  pendingForm_.reset();

  // A command from an inner frame counts only while every inner frame the page has loaded shares
  // the page's origin.
  if (!isMainFrame && (IsActionUrl(url) || !post_data.empty()) && foreignFrame_) {
    emit foreignFrameCommandIgnored(url);
    if (IsActionUrl(url)) return false;
    post_data.clear();
  }

  bool cancel = false;
  if (question_) {
    asking_ = true;
    cancel = question_(url, post_data);
    asking_ = false;
  }
  // Never let the engine go on with a command URL: it would hand it to the desktop's opener.
  if (IsActionUrl(url)) return false;
  if (!cancel) {
    if (isMainFrame) {
      pageOrigin_ = OriginOf(url);
      foreignFrame_ = false;
    } else {
      const QString origin = OriginOf(url);
      if (!origin.isEmpty() && origin != pageOrigin_) foreignFrame_ = true;
    }
  }
  return !cancel;
}

void LauncherPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                            const QString& message, int lineNumber,
                                            const QString& sourceID) {
  if (auto form = ReadFormReport(message)) {
    pendingForm_ = std::move(*form);
  } else if (auto frame = ReadFrameReport(message)) {
    emit frameLoaded(frame->url, frame->source);
  } else if (auto button = ReadButtonReport(message)) {
    emit pageButtonClicked(*button);
  }
  // Page console output is not the launcher's to print.
}

}  // namespace app::qt

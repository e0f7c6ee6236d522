#include "app/qt/launcher_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWheelEvent>

#include <algorithm>

#include "app/qt/launcher_page.h"
#include "app/qt/page_scripts.h"
#include "app/qt/window_shape.h"
#include "platform/process.h"

namespace app::qt {

namespace {

// The engine's code for a load that was cancelled or replaced (not a failure).
constexpr int kAbortedLoad = -3;
// Repaints closer together than this share one rebuild of the window's shape.
constexpr int kShapeDelayMs = 15;
constexpr int kMaxWindowSide = 16384;

std::string ToStd(const QString& text) { return text.toUtf8().toStdString(); }
QString FromStd(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

LauncherWindow::LauncherWindow(app::BrowserEvents* events)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), events_(events) {
  setWindowTitle(QStringLiteral("Virelda Launcher"));
  setWindowIcon(QIcon(QStringLiteral(":/virelda/virelda_icon.png")));
  setAttribute(Qt::WA_DeleteOnClose, false);

  view_ = new QWebEngineView(this);
  page_ = new LauncherPage(this);
  view_->setPage(page_);
  view_->setContextMenuPolicy(Qt::PreventContextMenu);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(view_);

  // The engine's render widget is a child of the view and is replaced when the page changes
  // process; every one of them gets the filter.
  view_->installEventFilter(this);
  for (QObject* child : view_->children()) WatchRenderWidget(child);

  page_->SetNavigationQuestion([this](const QUrl& url, const std::string& post_data) {
    return AskAboutNavigation(url, post_data);
  });
  connect(page_, &QWebEnginePage::loadingChanged, this, &LauncherWindow::OnLoadingChanged);
  connect(page_, &LauncherPage::foreignFrameCommandIgnored, this, [this](const QUrl& url) {
    if (events_) events_->OnForeignFrameCommand(ToStd(url.toString(QUrl::FullyEncoded)));
  });
  connect(page_, &LauncherPage::frameLoaded, this,
          [this](const QString& url, const QString& source) {
            if (events_) events_->OnNavigateComplete(ToStd(url), ToStd(source), false);
          });

  // The page's own OK and Cancel elements: Cancel runs the controller's exit path, OK ends the
  // window as the dialog's OK button does. Both run from the event loop, outside the engine's
  // console callback (the exit path may ask the user first).
  connect(page_, &LauncherPage::pageButtonClicked, this, [this](const QString& id) {
    const bool ok = id == QLatin1String("ButtonOK");
    QTimer::singleShot(0, this, [this, ok] {
      if (ok) {
        PostQuit(kOkResult);
      } else if (events_) {
        events_->OnCloseRequest();
      }
    });
  });

  statusTimer_.setTimerType(Qt::PreciseTimer);
  connect(&statusTimer_, &QTimer::timeout, this, [this] {
    if (dragging_) DragWindowTo(QCursor::pos());
    if (events_) events_->OnStatusTimer();
  });
  shapeTimer_.setSingleShot(true);
  shapeTimer_.setInterval(kShapeDelayMs);
  connect(&shapeTimer_, &QTimer::timeout, this, &LauncherWindow::UpdateShape);

  ResizeAndCentre(800, 602);
}

LauncherWindow::~LauncherWindow() {
  // Pending page callbacks run while the page goes away; they must find no events object.
  events_ = nullptr;
  statusTimer_.stop();
  shapeTimer_.stop();
  delete view_;
  view_ = nullptr;
  delete page_;
  page_ = nullptr;
}

bool LauncherWindow::AskAboutNavigation(const QUrl& url, const std::string& post_data) {
  if (!events_) return false;
  const std::string text = ToStd(url.toString(QUrl::FullyEncoded));
  if (IsActionUrl(url)) {
    // Refused in any case; the command runs from the event loop, outside the engine's callback.
    QTimer::singleShot(0, this, [this, text, post_data] {
      if (events_) events_->OnBeforeNavigate(text, post_data);
    });
    return true;
  }
  return events_->OnBeforeNavigate(text, post_data);
}

void LauncherWindow::OnLoadingChanged(const QWebEngineLoadingInfo& info) {
  switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus: break;
    case QWebEngineLoadingInfo::LoadSucceededStatus: {
      // Refused and cancelled navigations start and stop loads too; only a newer completed load
      // makes this one's source stale.
      const quint64 generation = ++loadGeneration_;
      const std::string url = ToStd(info.url().toString(QUrl::FullyEncoded));
      page_->toHtml([this, generation, url](const QString& html) {
        // A newer completed load makes this source stale; its own completion follows.
        if (!events_ || generation != loadGeneration_) return;
        std::string source = ToStd(html);
        if (source.size() > app::kMaxPageBytes) {
          // Not a page to bind: the controller shows its error page instead.
          events_->OnNavigateError(url, app::kPageTooLargeStatus);
          return;
        }
        events_->OnNavigateComplete(url, source, true);
      });
      ScheduleShapeUpdate();
      break;
    }
    case QWebEngineLoadingInfo::LoadFailedStatus: {
      const bool http = info.errorDomain() == QWebEngineLoadingInfo::HttpErrorDomain ||
                        info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain;
      if (!http && info.errorCode() == kAbortedLoad) break;
      int status = info.errorCode();
      if (!http) status = status < 0 ? status : (status == 0 ? -1 : -status);
      if (events_) events_->OnNavigateError(ToStd(info.url().toString(QUrl::FullyEncoded)), status);
      break;
    }
    case QWebEngineLoadingInfo::LoadStoppedStatus: break;
  }
}

void LauncherWindow::WhenPageIsFree(std::function<void()> call) {
  if (!page_->AskingAboutNavigation() && deferred_.empty()) {
    call();
    return;
  }
  deferred_.push_back(std::move(call));
  if (deferred_.size() == 1) {
    QTimer::singleShot(0, this, [this] {
      while (!deferred_.empty()) {
        auto next = std::move(deferred_.front());
        deferred_.pop_front();
        next();
      }
    });
  }
}

void LauncherWindow::Navigate(const std::string& url) {
  WhenPageIsFree([this, url] { page_->load(QUrl(FromStd(url))); });
}

void LauncherWindow::ShowErrorPage(const std::string& html) {
  WhenPageIsFree(
      [this, html] { page_->setHtml(FromStd(html), QUrl(QStringLiteral("about:blank"))); });
}

void LauncherWindow::StopLoading() {
  WhenPageIsFree([this] { page_->triggerAction(QWebEnginePage::Stop); });
}

void LauncherWindow::SetElementHtml(const std::string& id, const std::string& html) {
  const QString script =
      QStringLiteral("(function(){var e=document.getElementById(%1);if(e)e.innerHTML=%2;})();")
          .arg(JsStringLiteral(FromStd(id)), JsStringLiteral(FromStd(html)));
  // The launcher's own script world: page scripts cannot replace what this script calls.
  WhenPageIsFree(
      [this, script] { page_->runJavaScript(script, QWebEngineScript::ApplicationWorld); });
}

void LauncherWindow::ResizeAndCentre(int width, int height) {
  width = std::clamp(width, 1, kMaxWindowSide);
  height = std::clamp(height, 1, kMaxWindowSide);
  resize(width, height);
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
}

void LauncherWindow::SetTransparencyColor(std::optional<std::uint32_t> rgb) {
  keyColour_ = rgb ? std::optional<std::uint32_t>(*rgb & 0xFFFFFFu) : std::nullopt;
  if (!keyColour_) {
    shapeTimer_.stop();
    clearMask();
    return;
  }
  UpdateShape();
}

void LauncherWindow::ScheduleShapeUpdate() {
  if (keyColour_ && !shapeTimer_.isActive()) shapeTimer_.start();
}

void LauncherWindow::UpdateShape() {
  if (!keyColour_ || view_->width() <= 0 || view_->height() <= 0) return;
  grabbing_ = true;  // grabbing repaints the view; that repaint must not schedule another grab
  QImage image = view_->grab().toImage();
  grabbing_ = false;
  if (image.isNull()) return;
  if (image.size() != view_->size())
    image = image.scaled(view_->size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
  QRegion shape = ShapeWithoutColour(image, *keyColour_);
  shape.translate(view_->pos());
  // A page made only of the key colour leaves nothing: a shape outside the window (an empty
  // region would mean "no shape", the whole window).
  if (shape.isEmpty()) shape = QRegion(-1, -1, 1, 1);
  if (shape != mask()) setMask(shape);
}

void LauncherWindow::SetMoveBox(const app::WindowBox& box) { moveBox_ = box; }

void LauncherWindow::Minimize() { showMinimized(); }

void LauncherWindow::Restore() {
  showNormal();
  raise();
  activateWindow();
}

void LauncherWindow::StartStatusTimer(int period_ms) { statusTimer_.start(std::max(period_ms, 1)); }

void LauncherWindow::StopStatusTimer() { statusTimer_.stop(); }

void LauncherWindow::PostQuit(int exit_code) {
  requestedExit_ = exit_code;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [exit_code] { QCoreApplication::exit(exit_code); },
      Qt::QueuedConnection);
}

bool LauncherWindow::OpenExternal(const std::string& target) {
  const QString text = FromStd(target);
  const QUrl url(text);
  // A scheme of one letter would be a drive, not a scheme; such targets are paths.
  if (url.isValid() && url.scheme().size() > 1 && url.scheme() != QLatin1String("file")) {
    return QDesktopServices::openUrl(url);
  }
  const QFileInfo file(url.scheme() == QLatin1String("file") ? url.toLocalFile() : text);
  if (!file.exists()) return false;
  if (file.isFile() && file.isExecutable()) {
    int error = 0;
    return platform::ShellOpen(ToStd(file.absoluteFilePath()), error);
  }
  return QDesktopServices::openUrl(QUrl::fromLocalFile(file.absoluteFilePath()));
}

void LauncherWindow::DragWindowTo(const QPoint& global) {
  if (global == lastDragPoint_) return;
  move(pos() + (global - lastDragPoint_));
  lastDragPoint_ = global;
}

void LauncherWindow::WatchRenderWidget(QObject* child) {
  if (child && child->isWidgetType()) child->installEventFilter(this);
}

bool LauncherWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_) {
    if (event->type() == QEvent::ChildAdded)
      WatchRenderWidget(static_cast<QChildEvent*>(event)->child());
    return QWidget::eventFilter(watched, event);
  }
  switch (event->type()) {
    case QEvent::Paint:
    case QEvent::UpdateRequest:
      if (!grabbing_) ScheduleShapeUpdate();
      break;
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) break;
      const QPoint at = mouse->globalPosition().toPoint();
      const QPoint origin = geometry().topLeft();
      dragging_ = at.x() > origin.x() + moveBox_.left && at.x() < origin.x() + moveBox_.right &&
                  at.y() > origin.y() + moveBox_.top && at.y() < origin.y() + moveBox_.bottom;
      lastDragPoint_ = at;
      break;
    }
    case QEvent::MouseMove:
      if (dragging_) DragWindowTo(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      break;
    case QEvent::MouseButtonRelease:
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) dragging_ = false;
      break;
    case QEvent::Wheel:
      // Shift + wheel is swallowed (it would scroll sideways or zoom); the wheel alone scrolls.
      if (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ShiftModifier) return true;
      break;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

void LauncherWindow::keyPressEvent(QKeyEvent* event) {
  // Keys reach the window only when the page did not consume them.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    if (events_) events_->OnEnterKey();
    return;
  }
  QWidget::keyPressEvent(event);
}

void LauncherWindow::closeEvent(QCloseEvent* event) {
  // The controller decides (it may ask first) and ends the loop through PostQuit.
  event->ignore();
  if (events_) events_->OnCloseRequest();
}

void LauncherWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ScheduleShapeUpdate();
}

}  // namespace app::qt

#include "app/qt/message_box_host.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace app::qt {

using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxIcon;

namespace {

QMessageBox::Icon ToQt(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Error: return QMessageBox::Critical;
    case BoxIcon::Question: return QMessageBox::Question;
    case BoxIcon::Warning: return QMessageBox::Warning;
    case BoxIcon::Information: return QMessageBox::Information;
    case BoxIcon::None: break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

BoxAnswer QtMessageBoxHost::Show(const platform::MessageBoxRequest& request) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return platform::DefaultAnswer(request.buttons);
  if (QThread::currentThread() == app->thread()) return ShowHere(request);
  // Workers take turns; the user-interface thread never takes this lock, so it can always answer
  // the worker whose box is queued, also from inside a box of its own.
  std::lock_guard<std::mutex> turn(workerTurn_);
  struct Asked {
    bool answered = false;
    bool dropped = false;  // dismissed: a box not yet up never comes up
    BoxAnswer answer = BoxAnswer::Ok;
  };
  auto asked = std::make_shared<Asked>();
  std::shared_ptr<Waits> waits = waits_;
  QMetaObject::invokeMethod(
      app,
      [this, waits, asked, request] {
        {
          std::lock_guard<std::mutex> lock(waits->mutex);
          if (asked->dropped) return;
        }
        const BoxAnswer answer = ShowHere(request);
        std::lock_guard<std::mutex> lock(waits->mutex);
        asked->answer = answer;
        asked->answered = true;
        waits->changed.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(waits->mutex);
  // When the user-interface thread waits for this worker, the box is dismissed: a queued one never
  // comes up, one already up (the wait began inside its event loop) no longer decides anything.
  waits->changed.wait(lock, [&] { return asked->answered || BoxDismissedForThisThread(); });
  if (asked->answered) return asked->answer;
  asked->dropped = true;
  return platform::DismissedAnswer(request.buttons);
}

void QtMessageBoxHost::WakeWaitingBoxes() {
  std::lock_guard<std::mutex> lock(waits_->mutex);
  waits_->changed.notify_all();
}

BoxAnswer QtMessageBoxHost::ShowHere(const platform::MessageBoxRequest& request) {
  QMessageBox box(parent_.data());
  box.setWindowTitle(
      QString::fromStdString(request.caption.empty() ? std::string("Virelda") : request.caption));
  box.setText(QString::fromStdString(request.text));
  box.setTextFormat(Qt::PlainText);
  box.setIcon(ToQt(request.icon));
  switch (request.buttons) {
    case BoxButtons::Ok:
      box.setStandardButtons(QMessageBox::Ok);
      box.setEscapeButton(QMessageBox::Ok);
      break;
    case BoxButtons::OkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box.setDefaultButton(QMessageBox::Ok);
      box.setEscapeButton(QMessageBox::Cancel);
      break;
    case BoxButtons::YesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      box.setEscapeButton(QMessageBox::No);
      break;
  }
  box.exec();
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok: return BoxAnswer::Ok;
    case QMessageBox::Yes: return BoxAnswer::Yes;
    case QMessageBox::No: return BoxAnswer::No;
    case QMessageBox::Cancel: return BoxAnswer::Cancel;
    default: break;
  }
  return platform::DismissedAnswer(request.buttons);
}

}  // namespace app::qt

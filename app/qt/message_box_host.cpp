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
  BoxAnswer answer = platform::DefaultAnswer(request.buttons);
  QMetaObject::invokeMethod(app, [&] { answer = ShowHere(request); }, Qt::BlockingQueuedConnection);
  return answer;
}

BoxAnswer QtMessageBoxHost::ShowHere(const platform::MessageBoxRequest& request) {
  QMessageBox box(parent_.data());
  box.setWindowTitle(QString::fromStdString(request.caption.empty() ? std::string("Virelda") : request.caption));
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
  return request.buttons == BoxButtons::YesNo ? BoxAnswer::No
         : request.buttons == BoxButtons::OkCancel ? BoxAnswer::Cancel
                                                   : BoxAnswer::Ok;
}

}  // namespace app::qt

// Message boxes of the window face: modal QMessageBox dialogs over the launcher window.
//
// Show may be called from any thread; from a thread other than the user-interface thread it
// waits until the box was answered there, one worker's box after the other. The user-interface
// thread shows its own boxes at once and answers a worker's queued box even while one of its own
// is up (the worker's box then comes on top). The caption is the request's ("Virelda" when it has
// none). Icons and buttons map one to one; closing the box without a button (Escape, window
// close) answers Cancel for OK/Cancel boxes, No for Yes/No boxes and OK for OK boxes.
//
// A worker's box that waits while the user-interface thread holds a
// platform::OtherThreadsBoxesDismissed (it waits for that worker to end) is answered at once the
// same way and never comes up.
#pragma once

#include <QPointer>
#include <QWidget>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/message_box.h"

namespace app::qt {

class QtMessageBoxHost : public platform::MessageBoxHost {
 public:
  // `parent` (may be null) is the window the boxes are centred on and modal to.
  explicit QtMessageBoxHost(QWidget* parent = nullptr) : parent_(parent) {}

  platform::BoxAnswer Show(const platform::MessageBoxRequest& request) override;
  void WakeWaitingBoxes() override;

 private:
  // What a waiting worker and the user-interface thread share; the queued call keeps it alive.
  struct Waits {
    std::mutex mutex;
    std::condition_variable changed;
  };

  platform::BoxAnswer ShowHere(const platform::MessageBoxRequest& request);

  QPointer<QWidget> parent_;
  std::mutex workerTurn_;  // taken by worker threads only
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
};

}  // namespace app::qt

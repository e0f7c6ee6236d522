#include "platform/message_box.h"

#include <cstdio>

namespace platform {

BoxAnswer DefaultAnswer(BoxButtons buttons) {
  return buttons == BoxButtons::YesNo ? BoxAnswer::No : BoxAnswer::Ok;
}

BoxAnswer DismissedAnswer(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::OkCancel: return BoxAnswer::Cancel;
    case BoxButtons::YesNo: return BoxAnswer::No;
    case BoxButtons::Ok: break;
  }
  return BoxAnswer::Ok;
}

bool MessageBoxHost::BoxDismissedForThisThread() const {
  std::lock_guard<std::mutex> guard(dismissMutex_);
  for (const std::thread::id& dismisser : dismissers_) {
    if (dismisser != std::this_thread::get_id()) return true;
  }
  return false;
}

OtherThreadsBoxesDismissed::OtherThreadsBoxesDismissed(MessageBoxHost& host) : host_(host) {
  {
    std::lock_guard<std::mutex> guard(host_.dismissMutex_);
    host_.dismissers_.push_back(std::this_thread::get_id());
  }
  // Outside the lock: a waiting Show holds the host's own lock while it asks
  // BoxDismissedForThisThread, which takes this one.
  host_.WakeWaitingBoxes();
}

OtherThreadsBoxesDismissed::~OtherThreadsBoxesDismissed() {
  std::lock_guard<std::mutex> guard(host_.dismissMutex_);
  auto& dismissers = host_.dismissers_;
  for (auto it = dismissers.begin(); it != dismissers.end(); ++it) {
    if (*it == std::this_thread::get_id()) {
      dismissers.erase(it);
      break;
    }
  }
}

BoxAnswer ShowMessageBox(MessageBoxHost& host, const MessageBoxRequest& request) {
  if (host.BoxDismissedForThisThread()) return DismissedAnswer(request.buttons);
  // No lock is held while the box is up: a window host answers a worker's box on its user-
  // interface thread, which may itself be asking for a box at that moment.
  return host.Show(request);
}

BoxAnswer ShowMessageBox(MessageBoxHost& host, const std::string& text, const std::string& caption,
                         BoxButtons buttons, BoxIcon icon) {
  return ShowMessageBox(host, MessageBoxRequest{text, caption, buttons, icon});
}

BoxAnswer LogMessageBoxHost::Show(const MessageBoxRequest& request) {
  std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
  return DefaultAnswer(request.buttons);
}

BoxAnswer ScriptedMessageBoxHost::Show(const MessageBoxRequest& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  shown_.push_back(request);
  if (answers_.empty()) return DefaultAnswer(request.buttons);
  BoxAnswer answer = answers_.front();
  answers_.pop_front();
  return answer;
}

void ScriptedMessageBoxHost::QueueAnswer(BoxAnswer answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  answers_.push_back(answer);
}

std::vector<MessageBoxRequest> ScriptedMessageBoxHost::Shown() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return shown_;
}

void ScriptedMessageBoxHost::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  shown_.clear();
  answers_.clear();
}

}  // namespace platform

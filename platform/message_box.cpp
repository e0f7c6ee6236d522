#include "platform/message_box.h"

#include <cstdio>

namespace platform {

namespace {

std::mutex& HostMutex() {
  static std::mutex m;
  return m;
}
LogMessageBoxHost g_logHost;
MessageBoxHost* g_host = &g_logHost;
std::vector<std::thread::id> g_dismissers;  // one element per live OtherThreadsBoxesDismissed

bool DismissedLocked(std::thread::id self) {
  for (const std::thread::id& dismisser : g_dismissers) {
    if (dismisser != self) return true;
  }
  return false;
}

}  // namespace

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

OtherThreadsBoxesDismissed::OtherThreadsBoxesDismissed() {
  MessageBoxHost* host = nullptr;
  {
    std::lock_guard<std::mutex> guard(HostMutex());
    g_dismissers.push_back(std::this_thread::get_id());
    host = g_host;
  }
  // Outside the lock: a waiting Show holds the host's own lock while it asks
  // BoxDismissedForThisThread, which takes this one.
  host->WakeWaitingBoxes();
}

OtherThreadsBoxesDismissed::~OtherThreadsBoxesDismissed() {
  std::lock_guard<std::mutex> guard(HostMutex());
  for (auto it = g_dismissers.begin(); it != g_dismissers.end(); ++it) {
    if (*it == std::this_thread::get_id()) {
      g_dismissers.erase(it);
      break;
    }
  }
}

bool BoxDismissedForThisThread() {
  std::lock_guard<std::mutex> guard(HostMutex());
  return DismissedLocked(std::this_thread::get_id());
}

MessageBoxHost* SetMessageBoxHost(MessageBoxHost* host) {
  std::lock_guard<std::mutex> guard(HostMutex());
  MessageBoxHost* previous = g_host;
  g_host = host ? host : &g_logHost;
  return previous;
}

BoxAnswer ShowMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                         BoxIcon icon) {
  MessageBoxHost* host = nullptr;
  {
    std::lock_guard<std::mutex> guard(HostMutex());
    if (DismissedLocked(std::this_thread::get_id())) return DismissedAnswer(buttons);
    host = g_host;
  }
  // No lock is held while the box is up: a window host answers a worker's box on its user-
  // interface thread, which may itself be asking for a box at that moment.
  return host->Show(MessageBoxRequest{text, caption, buttons, icon});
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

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

}  // namespace

BoxAnswer DefaultAnswer(BoxButtons buttons) {
  return buttons == BoxButtons::YesNo ? BoxAnswer::No : BoxAnswer::Ok;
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

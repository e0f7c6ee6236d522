// Modal message boxes. The window (or the terminal face) implements MessageBoxHost and installs
// it; until then boxes go to the log host, which prints them to stderr and answers the default.
//
// Contract: ShowMessageBox may be called from any thread, also while another thread's box is up;
// it forwards to the installed host and holds no lock while the host shows the box, so a host that
// answers every box on one thread (a window's user-interface thread) is never blocked by a box a
// worker asked for. A host is therefore called from several threads at once and orders its boxes
// itself. The host object is not owned and must outlive its installation and every Show call that
// was forwarded to it.
//
// A thread that waits for a worker to end (a cancel on the user-interface thread) holds an
// OtherThreadsBoxesDismissed for that wait: the worker's boxes are then answered at once, as if
// closed, instead of waiting for a thread that is itself waiting.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

enum class BoxButtons { Ok, OkCancel, YesNo };
enum class BoxIcon { None, Error, Question, Warning, Information };
enum class BoxAnswer { Ok, Cancel, Yes, No };

struct MessageBoxRequest {
  std::string text;
  std::string caption;
  BoxButtons buttons = BoxButtons::Ok;
  BoxIcon icon = BoxIcon::None;
};

class MessageBoxHost {
 public:
  virtual ~MessageBoxHost() = default;
  virtual BoxAnswer Show(const MessageBoxRequest& request) = 0;
  // Called when boxes of other threads start being dismissed: a host whose Show waits for
  // another thread wakes those waits, and each waiting Show that then finds
  // BoxDismissedForThisThread() true answers DismissedAnswer without showing its box. A host
  // that shows every box on the caller's thread has nothing to wake.
  virtual void WakeWaitingBoxes() {}
};

// Answers a box without a user: OK for Ok/OkCancel boxes, No for Yes/No boxes.
BoxAnswer DefaultAnswer(BoxButtons buttons);
// The answer of a box closed without a button (Escape, window close): Cancel for OK/Cancel boxes,
// No for Yes/No boxes, OK for OK boxes.
BoxAnswer DismissedAnswer(BoxButtons buttons);

// While an object of this class lives, every box asked on a thread other than its maker's is
// answered at once with DismissedAnswer and reaches no host; the boxes already waiting in the
// installed host are woken and answered the same way. Objects may nest and live on several
// threads; a thread's own boxes are never dismissed by its own objects.
class OtherThreadsBoxesDismissed {
 public:
  OtherThreadsBoxesDismissed();
  ~OtherThreadsBoxesDismissed();
  OtherThreadsBoxesDismissed(const OtherThreadsBoxesDismissed&) = delete;
  OtherThreadsBoxesDismissed& operator=(const OtherThreadsBoxesDismissed&) = delete;
};

// True while some other thread holds an OtherThreadsBoxesDismissed (for hosts' waits).
bool BoxDismissedForThisThread();

// Installs a host (nullptr restores the log host); returns the previous one.
MessageBoxHost* SetMessageBoxHost(MessageBoxHost* host);
BoxAnswer ShowMessageBox(const std::string& text, const std::string& caption,
                         BoxButtons buttons = BoxButtons::Ok, BoxIcon icon = BoxIcon::None);

// Prints "caption: text" to stderr and answers DefaultAnswer.
class LogMessageBoxHost : public MessageBoxHost {
 public:
  BoxAnswer Show(const MessageBoxRequest& request) override;
};

// For tests: records every box and answers from a queue (DefaultAnswer when it is empty).
class ScriptedMessageBoxHost : public MessageBoxHost {
 public:
  BoxAnswer Show(const MessageBoxRequest& request) override;
  void QueueAnswer(BoxAnswer answer);
  std::vector<MessageBoxRequest> Shown() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<BoxAnswer> answers_;
  std::vector<MessageBoxRequest> shown_;
};

}  // namespace platform

// Modal message boxes. Each face implements MessageBoxHost (the window its Qt boxes, the terminal
// face printed ones) and hands it to the code that shows boxes; there is no host of the process.
//
// Contract: ShowMessageBox may be called from any thread, also while another thread's box is up;
// it forwards to the host it is given and holds no lock while the host shows the box, so a host
// that answers every box on one thread (a window's user-interface thread) is never blocked by a
// box a worker asked for. A host is therefore called from several threads at once and orders its
// boxes itself. The host object must outlive every Show call forwarded to it.
//
// A thread that waits for a worker to end (a cancel on the user-interface thread) holds an
// OtherThreadsBoxesDismissed over the host for that wait: the worker's boxes in that host are then
// answered at once, as if closed, instead of waiting for a thread that is itself waiting.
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

  // True while a thread other than the caller holds an OtherThreadsBoxesDismissed over this host
  // (for hosts' waits).
  bool BoxDismissedForThisThread() const;

 private:
  friend class OtherThreadsBoxesDismissed;
  mutable std::mutex dismissMutex_;
  std::vector<std::thread::id> dismissers_;  // one element per live OtherThreadsBoxesDismissed
};

// Answers a box without a user: OK for Ok/OkCancel boxes, No for Yes/No boxes.
BoxAnswer DefaultAnswer(BoxButtons buttons);
// The answer of a box closed without a button (Escape, window close): Cancel for OK/Cancel boxes,
// No for Yes/No boxes, OK for OK boxes.
BoxAnswer DismissedAnswer(BoxButtons buttons);

// While an object of this class lives, every box asked of `host` on a thread other than its
// maker's is answered at once with DismissedAnswer and never reaches the host's Show; the boxes
// already waiting in the host are woken and answered the same way. Objects may nest and live on
// several threads; a thread's own boxes are never dismissed by its own objects. The host must
// outlive the object.
class OtherThreadsBoxesDismissed {
 public:
  explicit OtherThreadsBoxesDismissed(MessageBoxHost& host);
  ~OtherThreadsBoxesDismissed();
  OtherThreadsBoxesDismissed(const OtherThreadsBoxesDismissed&) = delete;
  OtherThreadsBoxesDismissed& operator=(const OtherThreadsBoxesDismissed&) = delete;

 private:
  MessageBoxHost& host_;
};

// Shows a box in `host`, unless the host's boxes of this thread are being dismissed.
BoxAnswer ShowMessageBox(MessageBoxHost& host, const MessageBoxRequest& request);
BoxAnswer ShowMessageBox(MessageBoxHost& host, const std::string& text, const std::string& caption,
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

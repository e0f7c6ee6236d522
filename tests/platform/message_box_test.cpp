// Message boxes asked from two threads at once, against a host built like a window's: every box is
// answered on the thread that installed it (the user-interface thread), a worker's box waits there
// until that thread serves it, and a box of the user-interface thread's own serves the waiting
// ones while it is up (as a modal box's event loop does).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/message_box.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

class OneThreadHost : public MessageBoxHost {
 public:
  // How long a worker waits to be served before it gives up with the default answer.
  explicit OneThreadHost(std::chrono::milliseconds patience) : patience_(patience) {}

  BoxAnswer Show(const MessageBoxRequest& request) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == owner_) {
      ++ownBoxes_;
      // The user answers the worker's boxes that came up while this one is shown, then this one.
      for (Pending* pending : waiting_) pending->answer = Yes(pending->buttons);
      waiting_.clear();
      changed_.notify_all();
      return Yes(request.buttons);
    }
    ++workerBoxes_;
    Pending mine{request.buttons, std::nullopt};
    waiting_.push_back(&mine);
    changed_.notify_all();
    if (!changed_.wait_for(lock, patience_, [&] {
          return mine.answer.has_value() || BoxDismissedForThisThread();
        })) {
      std::erase(waiting_, &mine);
      return DefaultAnswer(request.buttons);
    }
    if (!mine.answer) {
      std::erase(waiting_, &mine);
      return DismissedAnswer(request.buttons);
    }
    return *mine.answer;
  }
  void WakeWaitingBoxes() override {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

  // Waits until a worker's box is waiting to be served.
  bool WaitForWorkerBox(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !waiting_.empty(); });
  }
  int OwnBoxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ownBoxes_;
  }
  int WorkerBoxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return workerBoxes_;
  }

 private:
  struct Pending {
    BoxButtons buttons;
    std::optional<BoxAnswer> answer;
  };
  static BoxAnswer Yes(BoxButtons buttons) {
    return buttons == BoxButtons::YesNo ? BoxAnswer::Yes : BoxAnswer::Ok;
  }

  const std::thread::id owner_ = std::this_thread::get_id();
  const std::chrono::milliseconds patience_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending*> waiting_;
  int ownBoxes_ = 0;
  int workerBoxes_ = 0;
};

// A worker's question is up (waiting for the user-interface thread) when that thread asks one of
// its own: the second ask must reach the host at once, and the user answers both. A lock held
// across the host's Show would keep the user-interface thread out until the worker gave up.
TEST(MessageBoxThreads, WorkerBoxAndUserInterfaceBoxAtOnceAreBothAnswered) {
  OneThreadHost host(5000ms);

  BoxAnswer workerAnswer = BoxAnswer::Cancel;
  std::thread worker(
      [&] { workerAnswer = ShowMessageBox(host, "Repack now?", "Virelda", BoxButtons::YesNo); });
  ASSERT_TRUE(host.WaitForWorkerBox(5000ms));

  const BoxAnswer ownAnswer = ShowMessageBox(host, "Quit?", "Virelda", BoxButtons::OkCancel);
  worker.join();

  EXPECT_EQ(ownAnswer, BoxAnswer::Ok);
  EXPECT_EQ(workerAnswer, BoxAnswer::Yes) << "the worker was never served: its box timed out";
  EXPECT_EQ(host.OwnBoxes(), 1);
}

// The user-interface thread waits for a worker (a cancel) while the worker's box waits for the
// user-interface thread. With the wait marked, the box already waiting and the next one are
// answered as if closed at once (long before the host's patience runs out); the user-interface
// thread's own boxes still come up, and once the wait is over a worker's box is served again.
TEST(MessageBoxThreads, BoxesOfOtherThreadsAreDismissedWhileTheUserInterfaceThreadWaits) {
  OneThreadHost host(20000ms);

  std::vector<BoxAnswer> workerAnswers;
  std::optional<OtherThreadsBoxesDismissed> waitingForWorker;
  std::thread worker([&] {
    workerAnswers.push_back(
        ShowMessageBox(host, "Can't write data.001", "Virelda", BoxButtons::OkCancel));
    workerAnswers.push_back(ShowMessageBox(host, "Repack now?", "Virelda", BoxButtons::YesNo));
  });
  ASSERT_TRUE(host.WaitForWorkerBox(5000ms));
  const auto start = std::chrono::steady_clock::now();
  waitingForWorker.emplace(host);
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10000ms)
      << "the worker's box waited for its patience";
  EXPECT_EQ(ShowMessageBox(host, "Quit?", "Virelda", BoxButtons::OkCancel), BoxAnswer::Ok);
  waitingForWorker.reset();

  EXPECT_EQ(workerAnswers, (std::vector<BoxAnswer>{BoxAnswer::Cancel, BoxAnswer::No}));
  EXPECT_EQ(host.WorkerBoxes(), 1) << "a box asked during the wait reached the host";
  EXPECT_EQ(host.OwnBoxes(), 1);

  // After the wait a worker's box waits to be served again; the user-interface thread's own box
  // serves it.
  BoxAnswer later = BoxAnswer::Cancel;
  std::thread next(
      [&] { later = ShowMessageBox(host, "Repack now?", "Virelda", BoxButtons::YesNo); });
  ASSERT_TRUE(host.WaitForWorkerBox(5000ms));
  ShowMessageBox(host, "Quit?", "Virelda", BoxButtons::OkCancel);
  next.join();
  EXPECT_EQ(later, BoxAnswer::Yes);
}

}  // namespace

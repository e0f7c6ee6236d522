// The exit path while a run's worker has a box up: the box waits for the user-interface thread,
// which is itself in OnCancel, waiting for the worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/app/controller_fixture.h"

using namespace std::chrono_literals;

namespace app_test {
namespace {

using platform::BoxAnswer;
using platform::MessageBoxRequest;

// Boxes as a window shows them: the test thread's own are answered at once (from the queue, else
// the default); a box asked on another thread stays up until the test thread answers it
// (AnswerWorkerBoxes) or the host's boxes of other threads are dismissed.
class WindowLikeBoxes : public platform::MessageBoxHost {
 public:
  BoxAnswer Show(const MessageBoxRequest& request) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == owner_) {
      if (answers_.empty()) return platform::DefaultAnswer(request.buttons);
      const BoxAnswer answer = answers_.front();
      answers_.pop_front();
      return answer;
    }
    workerBoxes_.push_back(request);
    changed_.notify_all();
    const size_t turn = workerBoxes_.size();
    changed_.wait(lock, [&] { return answered_ >= turn || BoxDismissedForThisThread(); });
    if (answered_ >= turn) return platform::DefaultAnswer(request.buttons);
    ++dismissed_;
    return platform::DismissedAnswer(request.buttons);
  }
  void WakeWaitingBoxes() override {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

  void QueueAnswer(BoxAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(answer);
  }
  bool WaitForWorkerBox(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !workerBoxes_.empty(); });
  }
  // The user answers every worker's box that is up.
  void AnswerWorkerBoxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ = workerBoxes_.size();
    changed_.notify_all();
  }
  std::vector<MessageBoxRequest> WorkerBoxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workerBoxes_;
  }
  int Dismissed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dismissed_;
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<BoxAnswer> answers_;
  std::vector<MessageBoxRequest> workerBoxes_;
  size_t answered_ = 0;
  int dismissed_ = 0;
};

// The player starts repacking on a disk without room: the run's worker reports it in a box that
// waits for this thread, and the player closes the launcher before answering. OnCancel posts the
// quit, the worker's box is answered as if closed, the run ends and Cancel returns. Should Cancel
// still wait after 15 s, a watchdog answers the box from its own thread, so that the test fails
// instead of hanging.
TEST_F(ControllerTest, CancelWhileAWorkersBoxIsUpDismissesItAndEndsTheRun) {
  WindowLikeBoxes boxes;
  controller_.reset();
  boxesInUse_ = &boxes;
  Make();
  Bind("<!-- DISABLE_UPDATE : -->");
  scanner_.progress().Begin(patch::UpdateScanner::STATE_COMPLETED);
  env_.SetFreeSpace(0);
  boxes.QueueAnswer(BoxAnswer::Yes);  // the repacking question
  controller_->OnBeforeNavigate("action://REPACKING/", "");
  ASSERT_TRUE(boxes.WaitForWorkerBox(30s)) << log_.Dump();

  std::atomic<bool> cancelled{false};
  std::atomic<bool> rescued{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!cancelled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (cancelled) return;
    rescued = true;
    boxes.AnswerWorkerBoxes();
  });
  EXPECT_TRUE(controller_->OnCancel());
  cancelled = true;
  watchdog.join();

  EXPECT_FALSE(rescued) << "OnCancel waited for the worker's box";
  EXPECT_EQ(host_.quit, 0);
  EXPECT_TRUE(scanner_.WaitForRunEnd(0ms)) << "a run is still under way";
  const std::vector<MessageBoxRequest> shown = boxes.WorkerBoxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].text.find("Not enough free disk space to optimize the packing files"),
            std::string::npos)
      << shown[0].text;
  EXPECT_EQ(boxes.Dismissed(), 1);
  controller_.reset();  // it shows its boxes in `boxes`, which goes first
}

}  // namespace
}  // namespace app_test

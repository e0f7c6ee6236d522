// Message boxes of the window face: caption, icon and buttons as asked, the clicked button as
// the answer, also when a worker thread asks.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/qt/message_box_host.h"
#include "patch/update_scanner.h"
#include "storage/packed_archive.h"
#include "tests/e2e/transfer_servers.h"
#include "tests/gui/gui_support.h"
#include "tests/support/system_network.h"

using namespace patch;
using namespace storage;

namespace gui_test {
namespace {

using platform::BoxAnswer;
using platform::BoxButtons;
using platform::BoxIcon;

struct Seen {
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

// Once the box is up, records it and presses `press` (or Escape when it is NoButton).
void AnswerNextBox(QMessageBox::StandardButton press, Seen& seen, std::atomic<bool>& answered) {
  QTimer* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [=, &seen, &answered] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
    if (press == QMessageBox::NoButton) {
      QTest::keyClick(box, Qt::Key_Escape);
    } else {
      box->button(press)->click();
    }
    answered = true;
    poll->deleteLater();
  });
  poll->start(20);
}

TEST(MessageBoxes, CaptionIconButtonsAndAnswerAsAsked) {
  struct Case {
    BoxButtons buttons;
    BoxIcon icon;
    QMessageBox::StandardButton press;
    BoxAnswer answer;
    QMessageBox::Icon shownIcon;
    QMessageBox::StandardButtons shownButtons;
  };
  const Case cases[] = {
      {BoxButtons::Ok, BoxIcon::Error, QMessageBox::Ok, BoxAnswer::Ok, QMessageBox::Critical,
       QMessageBox::Ok},
      {BoxButtons::OkCancel, BoxIcon::Information, QMessageBox::Ok, BoxAnswer::Ok,
       QMessageBox::Information, QMessageBox::Ok | QMessageBox::Cancel},
      {BoxButtons::OkCancel, BoxIcon::Information, QMessageBox::Cancel, BoxAnswer::Cancel,
       QMessageBox::Information, QMessageBox::Ok | QMessageBox::Cancel},
      {BoxButtons::OkCancel, BoxIcon::Warning, QMessageBox::NoButton, BoxAnswer::Cancel,
       QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel},
      {BoxButtons::YesNo, BoxIcon::Question, QMessageBox::Yes, BoxAnswer::Yes,
       QMessageBox::Question, QMessageBox::Yes | QMessageBox::No},
      {BoxButtons::YesNo, BoxIcon::Information, QMessageBox::No, BoxAnswer::No,
       QMessageBox::Information, QMessageBox::Yes | QMessageBox::No},
      {BoxButtons::YesNo, BoxIcon::None, QMessageBox::NoButton, BoxAnswer::No, QMessageBox::NoIcon,
       QMessageBox::Yes | QMessageBox::No},
  };
  app::qt::QtMessageBoxHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(&c - cases));
    Seen seen;
    std::atomic<bool> answered{false};
    AnswerNextBox(c.press, seen, answered);
    const BoxAnswer answer =
        host.Show({"Are you sure to quit Virelda Launcher?", "Virelda", c.buttons, c.icon});
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(seen.caption, "Virelda");
    EXPECT_EQ(seen.text, "Are you sure to quit Virelda Launcher?");
    EXPECT_EQ(seen.icon, c.shownIcon);
    EXPECT_EQ(seen.buttons, c.shownButtons);
  }
}

TEST(MessageBoxes, WorkerThreadGetsTheAnswerFromTheUserInterfaceThread) {
  app::qt::QtMessageBoxHost host;
  Seen seen;
  std::atomic<bool> answered{false};
  AnswerNextBox(QMessageBox::Yes, seen, answered);
  std::atomic<bool> done{false};
  BoxAnswer answer = BoxAnswer::Cancel;
  std::thread worker([&] {
    answer = host.Show({"Will you continue?", "", BoxButtons::YesNo, BoxIcon::Question});
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(answer, BoxAnswer::Yes);
  EXPECT_EQ(seen.caption, "Virelda");  // a request without caption gets the launcher's
}

// A worker's box is queued for the user-interface thread when that thread asks a box of its own
// through platform::ShowMessageBox: both come up (the worker's on top, from inside the other's
// event loop) and both get the user's answer.
TEST(MessageBoxes, WorkerBoxAndUserInterfaceBoxAtOnceAreBothAnswered) {
  app::qt::QtMessageBoxHost host;
  // The user presses Yes or OK on whichever box is on top, each once.
  QStringList answeredTexts;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || answeredTexts.contains(box->text())) return;
    answeredTexts << box->text();
    box->button(box->standardButtons().testFlag(QMessageBox::Yes) ? QMessageBox::Yes
                                                                  : QMessageBox::Ok)
        ->click();
  });
  user.start(20);

  std::atomic<bool> done{false};
  BoxAnswer workerAnswer = BoxAnswer::Cancel;
  std::thread worker([&] {
    workerAnswer = platform::ShowMessageBox(host, "Repack now?", "Virelda", BoxButtons::YesNo,
                                            BoxIcon::Question);
    done = true;
  });
  // The worker's request is queued while this thread does not run its event loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const BoxAnswer ownAnswer = platform::ShowMessageBox(host, "Quit?", "Virelda",
                                                       BoxButtons::OkCancel, BoxIcon::Information);
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  worker.join();

  EXPECT_EQ(ownAnswer, BoxAnswer::Ok);
  EXPECT_EQ(workerAnswer, BoxAnswer::Yes);
  EXPECT_EQ(answeredTexts, QStringList({"Repack now?", "Quit?"}));
}

// A download handler whose end of repacking asks the user (as a failed swap of the data files
// reports one), from the scanner's worker.
class AskingHandler : public UpdateScanner::DownloadHandler {
 public:
  explicit AskingHandler(platform::MessageBoxHost& boxes) : boxes_(boxes) {}
  void Init() override {}
  void OnFileBegin(const std::string&) override {}
  void OnProgress(int32_t) override {}
  int32_t ApplyFile(const std::string&, int32_t, const uint8_t*, size_t, const std::string&,
                    int32_t, int32_t, bool) override {
    return 0;
  }
  int32_t ApplyDownloadedFile(const std::string&, int32_t, const std::string&, uint64_t,
                              const std::string&, int32_t, int32_t, bool) override {
    return 0;
  }
  void Finish(bool) override {}
  bool CheckFile(const std::string&, const std::string&, int32_t, bool, std::string&) override {
    return true;
  }
  bool FinishRepacking(bool) override {
    asking = true;
    answer = platform::ShowMessageBox(boxes_, "Can't replace data.001", "Virelda",
                                      BoxButtons::OkCancel, BoxIcon::Error);
    return false;
  }
  std::atomic<bool> asking{false};
  std::atomic<BoxAnswer> answer{BoxAnswer::Ok};

 private:
  platform::MessageBoxHost& boxes_;
};

// The player closes the launcher (LauncherController::OnCancel: the scanner's Cancel on the
// user-interface thread, under OtherThreadsBoxesDismissed) while the worker's box is queued for
// that very thread: Cancel returns, the worker's box is answered as if closed and never comes up.
// Should Cancel still wait after 15 s, a watchdog releases the worker the same way from its own
// thread, so that the test fails instead of hanging.
TEST(MessageBoxes, CancelOnTheUserInterfaceThreadDismissesTheWorkersQueuedBox) {
  test_support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  PackedArchive fileSystem(platform::Env::Default(), dir.path());
  ASSERT_TRUE(fileSystem.OpenArchive().ok());
  const std::string bytes(4000, 'v');
  std::unique_ptr<Stream> file = fileSystem.Open("data/one.bin", OpenMode::Write);
  ASSERT_TRUE(file);
  ASSERT_TRUE(
      fileSystem.Commit(file.get(), static_cast<uint32_t>(bytes.size()), bytes.data()).ok());
  file.reset();
  ASSERT_TRUE(fileSystem.SaveIndex().ok());

  app::qt::QtMessageBoxHost host;
  int boxesShown = 0;
  QTimer user;  // a box that comes up is counted and closed
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    ++boxesShown;
    box->reject();
  });
  user.start(20);

  AskingHandler handler(host);
  UpdateScanner scanner{platform::Env::Default(), test_support::SystemNetwork()};
  scanner.SetDownloadHandler(&handler);
  ASSERT_TRUE(scanner.StartRepacking(&fileSystem, false));
  // No events are processed here: the worker's box stays queued for this thread.
  const auto askedBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!handler.asking && std::chrono::steady_clock::now() < askedBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(handler.asking);

  std::atomic<bool> cancelled{false};
  std::atomic<bool> rescued{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!cancelled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (cancelled) return;
    rescued = true;
    platform::OtherThreadsBoxesDismissed release(host);
    while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  {
    platform::OtherThreadsBoxesDismissed dismissed(
        host);  // what the controller's cancel path holds
    scanner.Cancel();
  }
  cancelled = true;
  watchdog.join();
  EXPECT_FALSE(rescued) << "Cancel waited for the worker's box";
  EXPECT_TRUE(scanner.WaitForRunEnd(std::chrono::milliseconds(0)));
  EXPECT_EQ(handler.answer, BoxAnswer::Cancel);

  // The queued request now reaches this thread's event loop and must show nothing.
  QTest::qWait(300);
  EXPECT_EQ(boxesShown, 0);
}

}  // namespace
}  // namespace gui_test

// The terminal face's loop: the status line is redrawn when what it says changes, not on every
// tick; a step that moves on is taken on at once, not at the next tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/headless/headless_host.h"

namespace {

// A controller stand-in: ticks write `first` for a while, then `second`, then it quits.
class TickingEvents : public app::BrowserEvents {
 public:
  TickingEvents(app::headless::HeadlessHost& host, int ticksPerText,
                std::string first = "first.dat", std::string second = "second.dat")
      : host_(host), ticksPerText_(ticksPerText), first_(std::move(first)),
        second_(std::move(second)) {}
  bool OnBeforeNavigate(const std::string&, const std::string&) override { return false; }
  void OnNavigateComplete(const std::string&, const std::string&, bool) override {
    host_.StartStatusTimer(5);
  }
  void OnNavigateError(const std::string&, int) override {}
  void OnStatusTimer() override {
    ++ticks_;
    host_.SetElementHtml("FILENAME", ticks_ <= ticksPerText_ ? first_ : second_);
    if (ticks_ == 2 * ticksPerText_) host_.PostQuit(0);
  }
  void OnEnterKey() override {}
  void OnCloseRequest() override { host_.PostQuit(1); }
  void OnForeignFrameCommand(const std::string&) override {}

 private:
  app::headless::HeadlessHost& host_;
  int ticksPerText_;
  std::string first_, second_;
  int ticks_ = 0;
};

class QueryingStatus : public app::RunStatus {
 public:
  app::RunSnapshot Snapshot() const override {
    app::RunSnapshot s;
    s.phase = app::RunSnapshot::Phase::Busy;
    s.state = 1;
    return s;
  }
};

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What the loop wrote on a terminal while `events` ran.
std::string RunOnTerminal(app::headless::HeadlessOptions options, int ticksPerText,
                          const std::string& first, const std::string& second, int& exitCode) {
  std::FILE* status = std::tmpfile();
  std::FILE* result = std::tmpfile();
  if (status == nullptr || result == nullptr) return "<no temporary file>";
  options.terminal = true;
  options.status = status;
  options.result = result;
  {
    app::headless::HeadlessHost host(options);
    TickingEvents events(host, ticksPerText, first, second);
    QueryingStatus run;
    host.ShowErrorPage("<html></html>");
    exitCode = host.Run(events, run);
  }
  std::string out;
  std::rewind(status);
  char piece[4096];
  for (size_t got; (got = std::fread(piece, 1, sizeof piece, status)) > 0;) out.append(piece, got);
  std::fclose(status);
  std::fclose(result);
  return out;
}

size_t Characters(const std::string& utf8) {
  size_t n = 0;
  for (const unsigned char c : utf8) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// A console that takes no escape sequences (Windows'): a shorter line is followed by as many
// blanks as the longer one on screen had characters more, and the cursor is taken back over them.
// 40 ticks of at least 5 ms per text: each is on screen longer than the 100 ms redraw spacing.
TEST(HeadlessStatusLine, WithoutEscapesBlanksCoverWhatALongerLineLeft) {
  app::headless::HeadlessOptions options;
  options.clearWithEscapes = false;
  int exitCode = -1;
  const std::string out =
      RunOnTerminal(options, 40, "a-rather-long-file-name.dat", "\u00e9.dat", exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(out.find('\033'), std::string::npos) << out;
  const size_t longAt = out.find("\ra-rather-long-file-name.dat");
  const size_t shortAt = out.find("\r\u00e9.dat");
  ASSERT_NE(longAt, std::string::npos) << out;
  ASSERT_NE(shortAt, std::string::npos) << out;
  const std::string longLine = out.substr(longAt + 1, out.find('\r', longAt + 1) - longAt - 1);
  std::string shortLine = out.substr(shortAt + 1, out.find('\r', shortAt + 1) - shortAt - 1);
  size_t back = 0;
  while (!shortLine.empty() && shortLine.back() == '\b') {
    shortLine.pop_back();
    ++back;
  }
  ASSERT_GE(shortLine.size(), back) << out;
  EXPECT_EQ(shortLine.substr(shortLine.size() - back), std::string(back, ' ')) << out;
  shortLine.resize(shortLine.size() - back);
  EXPECT_EQ(Characters(shortLine) + back, Characters(longLine)) << out;
}

TEST(HeadlessStatusLine, AnUnchangedLineIsDrawnOnceAcrossManyTicksAndAChangeIsDrawn) {
  // 60 ticks of at least 5 ms each: several times the terminal's 100 ms redraw spacing.
  int exitCode = -1;
  const std::string out = RunOnTerminal({}, 60, "first.dat", "second.dat", exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(Count(out, "\r\033[Kfirst.dat"), 1) << out;
  EXPECT_EQ(Count(out, "\r\033[Ksecond.dat"), 1) << out;
}

// A run whose state moves as a scanner's does, with waiters woken on each move.
class SteppingStatus : public app::RunStatus {
 public:
  app::RunSnapshot Snapshot() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    app::RunSnapshot s;
    s.phase = app::RunSnapshot::Phase::Busy;
    s.state = state_;
    return s;
  }
  void WaitForChange(const app::RunSnapshot& seen, std::chrono::milliseconds limit) const override {
    std::unique_lock<std::mutex> lock(mutex_);
    moved_.wait_for(lock, limit, [&] { return state_ != seen.state || released_; });
  }
  void MoveTo(int32_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    moved_.notify_all();
  }
  // Ends every wait, for a test that has given up.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    moved_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable moved_;
  int32_t state_ = 1;
  bool released_ = false;
};

// Ticks of two minutes. The first tick moves the step on itself (as a finished query is advanced);
// the second leaves it to a worker that moves it a moment later; the third quits.
class SteppingEvents : public app::BrowserEvents {
 public:
  SteppingEvents(app::headless::HeadlessHost& host, SteppingStatus& status)
      : host_(host), status_(status) {}
  ~SteppingEvents() override {
    if (worker_.joinable()) worker_.join();
  }
  bool OnBeforeNavigate(const std::string&, const std::string&) override { return false; }
  void OnNavigateComplete(const std::string&, const std::string&, bool) override {
    host_.StartStatusTimer(120 * 1000);
  }
  void OnNavigateError(const std::string&, int) override {}
  void OnStatusTimer() override {
    ++ticks;
    if (givenUp) {
      host_.PostQuit(1);
    } else if (ticks == 1) {
      status_.MoveTo(2);
    } else if (ticks == 2) {
      worker_ = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status_.MoveTo(3);
      });
    } else {
      host_.PostQuit(0);
    }
  }
  void OnEnterKey() override {}
  void OnCloseRequest() override { host_.PostQuit(1); }
  void OnForeignFrameCommand(const std::string&) override {}

  std::atomic<int> ticks{0};
  std::atomic<bool> givenUp{false};

 private:
  app::headless::HeadlessHost& host_;
  SteppingStatus& status_;
  std::thread worker_;
};

}  // namespace

TEST(HeadlessLoop, AStepMovedOnByTheTickOrByTheRunIsTakenOnWithoutWaitingForTheNextTick) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  app::headless::HeadlessOptions options;
  options.status = out;
  options.result = out;
  app::headless::HeadlessHost host(options);
  SteppingStatus status;
  SteppingEvents events(host, status);
  host.ShowErrorPage("<html></html>");
  auto run = std::async(std::launch::async, [&] { return host.Run(events, status); });
  // Far below the two minutes a tick period lasts, far above any loaded machine's delay.
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) {
    events.givenUp = true;
    status.Release();
  }
  EXPECT_TRUE(ended) << "waited for a tick after " << events.ticks << " tick(s)";
  EXPECT_EQ(run.get(), ended ? 0 : 1);
  EXPECT_EQ(events.ticks, 3);
  std::fclose(out);
}

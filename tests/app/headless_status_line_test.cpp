// The terminal face's status line: redrawn when what it says changes, not on every tick.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/headless/headless_host.h"

namespace {

// A controller stand-in: ticks write `first` for a while, then `second`, then it quits.
class TickingEvents : public app::BrowserEvents {
 public:
  TickingEvents(app::headless::HeadlessHost& host, int ticksPerText)
      : host_(host), ticksPerText_(ticksPerText) {}
  bool OnBeforeNavigate(const std::string&, const std::string&) override { return false; }
  void OnNavigateComplete(const std::string&, const std::string&, bool) override {
    host_.StartStatusTimer(5);
  }
  void OnNavigateError(const std::string&, int) override {}
  void OnStatusTimer() override {
    ++ticks_;
    host_.SetElementHtml("FILENAME", ticks_ <= ticksPerText_ ? "first.dat" : "second.dat");
    if (ticks_ == 2 * ticksPerText_) host_.PostQuit(0);
  }
  void OnEnterKey() override {}
  void OnCloseRequest() override { host_.PostQuit(1); }
  void OnForeignFrameCommand(const std::string&) override {}

 private:
  app::headless::HeadlessHost& host_;
  int ticksPerText_;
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

TEST(HeadlessStatusLine, AnUnchangedLineIsDrawnOnceAcrossManyTicksAndAChangeIsDrawn) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* status = open_memstream(&buffer, &size);
  ASSERT_NE(status, nullptr);
  std::FILE* result = std::tmpfile();
  ASSERT_NE(result, nullptr);
  {
    app::headless::HeadlessOptions options;
    options.terminal = true;
    options.status = status;
    options.result = result;
    app::headless::HeadlessHost host(options);
    // 60 ticks of at least 5 ms each: several times the terminal's 100 ms redraw spacing.
    TickingEvents events(host, 60);
    QueryingStatus run;
    host.ShowErrorPage("<html></html>");
    EXPECT_EQ(host.Run(events, run), 0);
  }
  std::fclose(status);
  std::fclose(result);
  const std::string out(buffer, size);
  std::free(buffer);
  EXPECT_EQ(Count(out, "\r\033[Kfirst.dat"), 1) << out;
  EXPECT_EQ(Count(out, "\r\033[Ksecond.dat"), 1) << out;
}

}  // namespace

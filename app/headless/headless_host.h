// The terminal face: a BrowserHost without a window. Pages are fetched (page_fetch.h) and their
// source handed to the controller; element writes are kept per id and shown as a status line on
// a terminal, or as one line per file and state change otherwise; message boxes are printed and
// answered from --yes/--no (neither: OK for notices, No for questions).
//
// Run() is the UI thread's loop: navigations in order, then status timer ticks. It ends when the
// controller posts quit, or when a run has ended (completed with no follow-up started, or failed)
// and no --action is left; it answers the exit status (0, or the scanner's error code 1-10).
// Message boxes may be shown from any thread; everything else belongs to the loop's thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/browser_host.h"
#include "app/headless/page_fetch.h"
#include "app/run_status.h"
#include "platform/message_box.h"

namespace app::headless {

struct HeadlessOptions {
  std::optional<bool> answer;        // --yes: true, --no: false
  std::vector<std::string> actions;  // --action NAME, in order
  bool terminal = false;             // redraw one status line in place
  bool clearWithEscapes = true;      // the terminal clears a line with "\033[K"; else blanks
  std::FILE* status = stderr;        // progress and boxes
  std::FILE* result = stdout;        // the final message or error text
  PageFetchLimits pageLimits;
};

class HeadlessHost : public BrowserHost, public platform::MessageBoxHost {
 public:
  explicit HeadlessHost(HeadlessOptions options);

  int Run(BrowserEvents& events, const RunStatus& status);
  // Asks the loop to run the controller's exit path (Ctrl-C); safe from a signal handler.
  static void RequestClose();

  // BrowserHost.
  void Navigate(const std::string& url) override;
  void ShowErrorPage(const std::string& html) override;
  void StopLoading() override;
  void SetElementHtml(const std::string& id, const std::string& html) override;
  void ResizeAndCentre(int width, int height) override {}
  void SetTransparencyColor(std::optional<std::uint32_t> rgb) override {}
  void SetMoveBox(const WindowBox& box) override {}
  void Minimize() override {}
  void Restore() override {}
  void StartStatusTimer(int period_ms) override;
  void StopStatusTimer() override;
  void PostQuit(int exit_code) override;
  bool OpenExternal(const std::string& target) override;

  // MessageBoxHost.
  platform::BoxAnswer Show(const platform::MessageBoxRequest& request) override;

  // The page's element writes since the last page load, by id.
  const std::map<std::string, std::string>& Elements() const { return elements_; }

 private:
  struct Pending {
    bool errorPage = false;
    std::string text;  // URL, or the error page's HTML
  };
  void Load(BrowserEvents& events, const Pending& pending);
  void Render(const RunSnapshot& snapshot, bool force);
  // Returns once the run's phase, state or error differs from `seen`, a close is requested, or
  // a bound of 250 ms has passed.
  void WaitForChange(const RunStatus& status, const RunSnapshot& seen);
  void ClearStatusLine();
  // What replaces the status line on screen with `line` ("" clears it); under outputMutex_.
  std::string RedrawLocked(const std::string& line) const;
  void Print(std::FILE* stream, const std::string& line);
  std::string Element(const char* id) const;

  HeadlessOptions options_;
  std::mutex outputMutex_;
  std::deque<Pending> pending_;
  std::map<std::string, std::string> elements_;
  bool timerRunning_ = false;
  int timerPeriodMs_ = 20;
  bool quit_ = false;
  int exitCode_ = 0;
  bool bound_ = false;
  bool statusLineShown_ = false;

  // Progress shown: the last line printed (line mode), the status line on screen (terminal
  // mode, while statusLineShown_), the last state, the rate window.
  std::string lastLine_;
  std::string shownLine_;
  int32_t lastState_ = -1;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::chrono::steady_clock::time_point rateTime_{};
  int64_t rateBytes_ = 0;
  double bytesPerSecond_ = 0;
};

}  // namespace app::headless

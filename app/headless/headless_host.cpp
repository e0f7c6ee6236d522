/*
 * Implements the terminal face of BrowserHost. Navigations and error pages wait in pending_, and
 * element HTML is kept in elements_. Run is the event loop: it handles a close request first, then
 * one queued load, then the status timer, and draws a status line from the FILENAME, UPDATE_STATUS
 * and PERCENTAGE_2 elements. Once a bound page's run has ended, Run plays the next scripted action
 * or returns an exit code. Print and Render write under outputMutex_, and Print erases a shown
 * status line first, so printed lines and the status line do not run into each other.
 */
#include "app/headless/headless_host.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/headless/terminal_text.h"

namespace app::headless {

namespace {

// Shared by every host and set by RequestClose from outside the loop. Run takes it with exchange,
// so each request is handled once, and FetchPage gets its address so a fetch in progress can stop.
std::atomic<bool> closeRequested{false};

const char* StateName(int32_t state) {
  static const char* names[] = {"idle",        "querying",    "query done",      "check querying",
                                "checking",    "check done",  "repack starting", "repacking",
                                "repack done", "downloading", "completed",       "error"};
  // The twelve names are indexed by state; a state out of range reads "unknown". State 9 is the
  // one Render treats as downloading.
  return state >= 0 && state < 12 ? names[state] : "unknown";
}

const char* ButtonsText(platform::BoxButtons buttons) {
  switch (buttons) {
    case platform::BoxButtons::Ok: return "[OK]";
    case platform::BoxButtons::OkCancel: return "[OK/Cancel]";
    case platform::BoxButtons::YesNo: return "[Yes/No]";
  }
  return "";
}

const char* AnswerText(platform::BoxAnswer answer) {
  switch (answer) {
    case platform::BoxAnswer::Ok: return "OK";
    case platform::BoxAnswer::Cancel: return "Cancel";
    case platform::BoxAnswer::Yes: return "Yes";
    case platform::BoxAnswer::No: return "No";
  }
  return "";
}

}  // namespace

HeadlessHost::HeadlessHost(HeadlessOptions options) : options_(std::move(options)) {}

void HeadlessHost::RequestClose() { closeRequested = true; }

// Only queued: Run loads it later, so OnBeforeNavigate never arrives inside Navigate.
void HeadlessHost::Navigate(const std::string& url) { pending_.push_back({false, url}); }
void HeadlessHost::ShowErrorPage(const std::string& html) { pending_.push_back({true, html}); }
// Drops every queued navigation and error page, not just the next one.
void HeadlessHost::StopLoading() { pending_.clear(); }
void HeadlessHost::SetElementHtml(const std::string& id, const std::string& html) {
  elements_[id] = html;
}

void HeadlessHost::StartStatusTimer(int period_ms) {
  timerRunning_ = true;
  // A period of zero or less falls back to 20 ms.
  timerPeriodMs_ = period_ms > 0 ? period_ms : 20;
}
void HeadlessHost::StopStatusTimer() { timerRunning_ = false; }

// Only sets flags; Run checks quit_ at the top of its loop, so the event being handled finishes
// first.
void HeadlessHost::PostQuit(int exit_code) {
  quit_ = true;
  exitCode_ = exit_code;
}

bool HeadlessHost::OpenExternal(const std::string& target) {
  Print(options_.status, "open: " + target);
  // Nothing is opened: the target is printed and the call answers true.
  return true;
}

platform::BoxAnswer HeadlessHost::Show(const platform::MessageBoxRequest& request) {
  // Without a configured answer, the default for the buttons is used. With one, an Ok box still
  // answers Ok, and for example answer=false on a YesNo box gives No.
  platform::BoxAnswer answer = platform::DefaultAnswer(request.buttons);
  if (options_.answer) {
    const bool yes = *options_.answer;
    switch (request.buttons) {
      case platform::BoxButtons::Ok: answer = platform::BoxAnswer::Ok; break;
      case platform::BoxButtons::OkCancel:
        answer = yes ? platform::BoxAnswer::Ok : platform::BoxAnswer::Cancel;
        break;
      case platform::BoxButtons::YesNo:
        answer = yes ? platform::BoxAnswer::Yes : platform::BoxAnswer::No;
        break;
    }
  }
  Print(options_.status, request.caption + ": " + request.text + " " +
                             ButtonsText(request.buttons) + " -> " + AnswerText(answer));
  return answer;
}

void HeadlessHost::Print(std::FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex_);
  // On a terminal, the status line is wiped first so the printed line starts at column 0; a later
  // Render draws the status line again, because statusLineShown_ is then false.
  if (statusLineShown_ && options_.terminal) {
    std::fputs(RedrawLocked("").c_str(), options_.status);
    statusLineShown_ = false;
  }
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void HeadlessHost::ClearStatusLine() {
  std::lock_guard<std::mutex> lock(outputMutex_);
  if (statusLineShown_) {
    std::fputs(RedrawLocked("").c_str(), options_.status);
    std::fflush(options_.status);
    statusLineShown_ = false;
  }
}

std::string HeadlessHost::RedrawLocked(const std::string& line) const {
  // Example without escapes: shown "abcdef" (6 characters) and new "abc" (3) give "\rabc", three
  // blanks, then three backspaces.
  if (options_.clearWithEscapes) return "\r\033[K" + line;
  // Blanks cover what the shown line has beyond the new one (counted in characters, not bytes),
  // and the cursor goes back to the end of the new line.
  auto characters = [](const std::string& text) {
    size_t n = 0;
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), i.e. one per character.
    for (const unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
  };
  const size_t shown = statusLineShown_ ? characters(shownLine_) : 0;
  const size_t now = characters(line);
  if (shown <= now) return "\r" + line;
  const size_t extra = shown - now;
  return "\r" + line + std::string(extra, ' ') + std::string(extra, '\b');
}

std::string HeadlessHost::Element(const char* id) const {
  const auto it = elements_.find(id);
  // A missing element reads as an empty string, and so does one whose PlainText is empty.
  return it == elements_.end() ? std::string() : PlainText(it->second);
}

void HeadlessHost::Load(BrowserEvents& events, const Pending& pending) {
  // The error page is bound at once as "about:error", with no OnBeforeNavigate and no fetch.
  if (pending.errorPage) {
    elements_.clear();
    bound_ = true;
    events.OnNavigateComplete("about:error", pending.text, true);
    return;
  }
  // An answer of true cancels: nothing is fetched and no completion is reported.
  if (events.OnBeforeNavigate(pending.text, "")) return;  // a command, or refused
  const PageFetchResult page = FetchPage(pending.text, options_.pageLimits, &closeRequested);
  switch (page.outcome) {
    case PageFetchResult::Outcome::Interrupted: return;  // the loop runs the exit path next
    case PageFetchResult::Outcome::Failed:
      events.OnNavigateError(pending.text, page.status);
      return;
    case PageFetchResult::Outcome::TooLarge:
      events.OnNavigateError(pending.text, kPageTooLargeStatus);
      return;
    case PageFetchResult::Outcome::Loaded:
    case PageFetchResult::Outcome::NoContent: break;
  }
  // The map is cleared before OnNavigateComplete, so the page's binding writes into an empty map
  // and old values do not stay.
  elements_.clear();
  bound_ = true;
  events.OnNavigateComplete(pending.text, page.source, true);
}

void HeadlessHost::Render(const RunSnapshot& snapshot, bool force) {
  const auto now = std::chrono::steady_clock::now();
  // The sample restarts when bytes go down or a download begins. Example: 1,000,000 more bytes in
  // 0.5 s is a rate of 2,000,000 B/s, and a previous estimate of 1,000,000 then becomes 1,500,000.
  if (snapshot.state == 9 /* downloading */) {
    if (rateTime_ == std::chrono::steady_clock::time_point{} ||
        snapshot.downloadedBytes < rateBytes_) {
      rateTime_ = now;
      rateBytes_ = snapshot.downloadedBytes;
    } else {
      const double seconds = std::chrono::duration<double>(now - rateTime_).count();
      if (seconds >= 0.5) {
        const double rate = (snapshot.downloadedBytes - rateBytes_) / seconds;
        bytesPerSecond_ = bytesPerSecond_ == 0 ? rate : 0.5 * bytesPerSecond_ + 0.5 * rate;
        rateTime_ = now;
        rateBytes_ = snapshot.downloadedBytes;
      }
    }
  } else {
    rateTime_ = {};
    bytesPerSecond_ = 0;
  }

  const std::string activity = Element("FILENAME");
  const std::string counter = Element("UPDATE_STATUS");
  const int percent = FirstNumber(Element("PERCENTAGE_2"));
  if (options_.terminal) {
    // Without `force`, the line is redrawn at most once per 100 ms.
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    std::string line = activity.empty() ? StateName(snapshot.state) : activity;
    // A line longer than 48 bytes keeps its last 45 bytes behind "...", which makes 48 in all.
    if (line.size() > 48) line = "..." + line.substr(line.size() - 45);
    if (!counter.empty()) line += " " + counter;
    if (percent >= 0) line += " [" + TextBar(percent, 20) + "] " + std::to_string(percent) + "%";
    if (snapshot.state == 9 && bytesPerSecond_ > 0) {
      line += " " + ByteRate(bytesPerSecond_);
      // Seconds left is the bytes still to come divided by the smoothed rate.
      line += " " + TimeLeft((snapshot.totalBytes - snapshot.downloadedBytes) / bytesPerSecond_);
    }
    std::lock_guard<std::mutex> lock(outputMutex_);
    // The line on screen stays until it would read differently (or a printed line took its
    // place): a terminal is not rewritten on every tick.
    if (statusLineShown_ && line == shownLine_) return;
    lastDraw_ = now;
    const std::string redraw = RedrawLocked(line);
    shownLine_ = line;
    std::fputs(redraw.c_str(), options_.status);
    std::fflush(options_.status);
    statusLineShown_ = true;
    return;
  }
  // One line per state change and per file.
  if (snapshot.state != lastState_) {
    lastState_ = snapshot.state;
    Print(options_.status, std::string("state: ") + StateName(snapshot.state));
  }
  if (!activity.empty() && activity != lastLine_) {
    lastLine_ = activity;
    Print(options_.status, counter.empty() ? activity : activity + " " + counter);
  }
}

void HeadlessHost::WaitForChange(const RunStatus& status, const RunSnapshot& seen) {
  // Woken by a move of the run's state; the phase and error are looked at again after growing
  // pauses, up to the bound.
  constexpr auto kBound = std::chrono::milliseconds(250);
  // Example with a 20 ms period: waits of 20, 40, 80 and 160 ms, then 250-ms waits until the
  // 250-ms deadline.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  auto pause = std::chrono::milliseconds(timerPeriodMs_);
  while (!closeRequested && std::chrono::steady_clock::now() < deadline) {
    status.WaitForChange(seen, pause);
    const RunSnapshot now = status.Snapshot();
    if (now.phase != seen.phase || now.state != seen.state || now.errorCode != seen.errorCode) {
      return;
    }
    pause = std::min(pause * 2, kBound);
  }
}

int HeadlessHost::Run(BrowserEvents& events, const RunStatus& status) {
  auto nextTick = std::chrono::steady_clock::now();
  RunSnapshot seen;  // what the last tick began from
  while (!quit_) {
    // A close request comes before queued loads and timer ticks.
    if (closeRequested.exchange(false)) {
      events.OnCloseRequest();
      continue;
    }
    if (!pending_.empty()) {
      const Pending next = pending_.front();
      pending_.pop_front();
      Load(events, next);
      continue;
    }
    const RunSnapshot snapshot = status.Snapshot();
    // A failed run counts as ended only once ERROR_MESSAGE has text, that is, once the controller
    // has written the error into the page.
    const bool failedShown =
        snapshot.phase == RunSnapshot::Phase::Failed && !Element("ERROR_MESSAGE").empty();
    // Nothing counts as ended until a page has been bound.
    const bool ended = bound_ && (snapshot.phase == RunSnapshot::Phase::Completed ||
                                  snapshot.phase == RunSnapshot::Phase::Idle || failedShown);
    if (ended) {
      if (!options_.actions.empty()) {
        // A failed run is reported before the commands that follow it (e.g. CONTINUE).
        if (snapshot.phase == RunSnapshot::Phase::Failed) {
          ClearStatusLine();
          Print(options_.status, Element("ERROR_MESSAGE"));
        }
        const std::string action = options_.actions.front();
        options_.actions.erase(options_.actions.begin());
        Print(options_.status, "action: " + action);
        // An answer of true means the action was taken, so the next tick comes at once instead of
        // after a full period.
        if (events.OnBeforeNavigate("action://" + action + "/", "")) {
          nextTick = std::chrono::steady_clock::now();
        }
        continue;
      }
      ClearStatusLine();
      if (snapshot.phase == RunSnapshot::Phase::Failed) {
        Print(options_.result, Element("ERROR_MESSAGE"));
        const int code = snapshot.errorCode;
        // Error codes 1 to 10 become the exit status; any other code gives 1.
        return code >= 1 && code <= 10 ? code : 1;
      }
      const std::string message = Element("MESSAGE");
      if (!message.empty()) Print(options_.result, message);
      return 0;
    }
    if (!timerRunning_) {
      // Nothing to do until a page loads or the timer runs: a bound page without a run.
      if (!bound_) return 0;
      WaitForChange(status, snapshot);
      continue;
    }
    // The next tick comes at its time, or at once when the run moves to another state: a
    // finished step is then taken on without waiting out the period.
    const auto now = std::chrono::steady_clock::now();
    if (now < nextTick) {
      // The 999 µs rounds the wait up, so truncation to milliseconds cannot wake the loop before
      // nextTick.
      status.WaitForChange(seen, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     nextTick - now + std::chrono::microseconds(999)));
    }
    nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(timerPeriodMs_);
    // Taken before the tick: a step the tick itself moves on (a finished query advanced to
    // completed) is taken on at once too.
    seen = status.Snapshot();
    events.OnStatusTimer();
    Render(status.Snapshot(), false);
  }
  // Reached only after PostQuit; the exit code is the one it set.
  ClearStatusLine();
  const std::string message = Element("MESSAGE");
  if (!message.empty()) Print(options_.result, message);
  return exitCode_;
}

}  // namespace app::headless

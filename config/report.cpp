/*
 * Routes shared error reports through one atomic pointer to the report log, which its owner sets
 * and clears. Each report function loads that pointer once per call. ReportSystemError composes
 * the text, logs it at level 3 and returns a message box request for the caller to show.
 * ReportStatus does so only for statuses that carry an error number.
 */
#include "config/report.h"

#include <atomic>

#include "platform/process_info.h"
#include "platform/system_error.h"

namespace config {

namespace {

// Not owned; nullptr means reports are still composed but logged nowhere.
std::atomic<LoggingHandler*> reportLog{nullptr};

}  // namespace

void SetReportLog(LoggingHandler* log) { reportLog = log; }

// Clears only while the pointer still equals log, so an owner going away cannot unset a log
// another owner set since.
void ClearReportLog(LoggingHandler* log) { reportLog.compare_exchange_strong(log, nullptr); }

std::string ComposeSystemErrorText(platform::SystemError error, const char* detail) {
  std::string text = platform::SystemErrorText(error);
  // Example: an error with code 2 and detail "a.cfg" gives its system text followed by "(2) -
  // a.cfg".
  text += "(" + std::to_string(error.code) + ")";
  if (detail) {
    text += " - ";
    text += detail;
  }
  return text;
}

platform::MessageBoxRequest ReportSystemError(platform::SystemError error, const char* detail) {
  const std::string text = ComposeSystemErrorText(error, detail);
  if (LoggingHandler* log = reportLog.load()) {
    // The text goes in as an argument, never as a format: details carry file names.
    const FormatArg arg(text);
    log->Log(3, "%s", FormatArgs(&arg, 1));
  }
  return platform::MessageBoxRequest{text, kMessageCaption, platform::BoxButtons::Ok,
                                     platform::BoxIcon::Error};
}

std::optional<platform::MessageBoxRequest> ReportStatus(const platform::Status& status) {
  if (!status.HasErrorNumber()) return std::nullopt;
  // An empty subject adds no " - " suffix.
  return ReportSystemError(status.error(),
                           status.subject().empty() ? nullptr : status.subject().c_str());
}

void ReportLogText(int level, std::string_view format, FormatArgs args) {
  if (LoggingHandler* log = reportLog.load()) log->Log(level, format, args);
}

void DebugTraceText(std::string_view format, FormatArgs args) {
  // Without an attached debugger the formatting is skipped entirely.
  if (!platform::IsDebuggerAttached()) return;
  platform::DebuggerOutput(FormatText(kStatusTextLimit, format, args));
}

}  // namespace config

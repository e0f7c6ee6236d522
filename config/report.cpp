#include "config/report.h"

#include <atomic>

#include "platform/message_box.h"
#include "platform/process_info.h"
#include "platform/system_error.h"

namespace {

std::atomic<LoggingHandler*> reportLog{nullptr};

}  // namespace

void SetReportLog(LoggingHandler* log) { reportLog = log; }

std::string ComposeSystemErrorText(int code, const char* detail) {
  std::string text = platform::SystemErrorText(code);
  text += "(" + std::to_string(code) + ")";
  if (detail) {
    text += " - ";
    text += detail;
  }
  return text;
}

void ReportSystemError(int code, const char* detail) {
  const std::string text = ComposeSystemErrorText(code, detail);
  if (LoggingHandler* log = reportLog.load()) {
    // The text goes in as an argument, never as a format: details carry file names.
    const FormatArg arg(text);
    log->Log(3, "%s", FormatArgs(&arg, 1));
  }
  platform::ShowMessageBox(text, kMessageCaption, platform::BoxButtons::Ok, platform::BoxIcon::Error);
}

void DebugTraceText(std::string_view format, FormatArgs args) {
  if (!platform::IsDebuggerAttached()) return;
  platform::DebuggerOutput(FormatText(kStatusTextLimit, format, args));
}

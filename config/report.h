// Shared error reports shown to the player.
//
// ReportSystemError(error, detail): SystemErrorText(error) + "(" + number + ")" [+ " - " + detail],
// written at level 3 to the report log when one is set; answers the box that tells it to the
// player (caption "Virelda", OK, the error icon), which the caller shows in its face's host: no
// box comes up below app/. A plain int is an errno value; the launcher's own numbers are passed as
// platform::SystemError (platform/system_error.h). Thread-safe. The report log is not owned.
//
// ReportLogLine(level, format, args...): writes one line to the report log when one is set; no
// box. For what the config layer must tell without stopping anything.
//
// DebugTrace(format, args...): formats at most 1023 characters and sends them to an attached
// debugger only.
#pragma once

#include <optional>
#include <string>

#include "config/format.h"
#include "config/logging_handler.h"
#include "platform/message_box.h"
#include "platform/status.h"
#include "platform/system_error.h"

namespace config {

inline constexpr const char* kMessageCaption = "Virelda";

void SetReportLog(LoggingHandler* log);
// Unsets the report log when it is still `log`: for an owner of a log that goes away.
void ClearReportLog(LoggingHandler* log);
std::string ComposeSystemErrorText(platform::SystemError error, const char* detail);
inline std::string ComposeSystemErrorText(int errnoValue, const char* detail) {
  return ComposeSystemErrorText(platform::ErrnoError(errnoValue), detail);
}
[[nodiscard]] platform::MessageBoxRequest ReportSystemError(platform::SystemError error,
                                                            const char* detail = nullptr);
[[nodiscard]] inline platform::MessageBoxRequest ReportSystemError(platform::SystemError error,
                                                                   const std::string& detail) {
  return ReportSystemError(error, detail.c_str());
}
[[nodiscard]] inline platform::MessageBoxRequest ReportSystemError(int errnoValue,
                                                                   const char* detail = nullptr) {
  return ReportSystemError(platform::ErrnoError(errnoValue), detail);
}

// ReportSystemError(error, subject) for a failure a system call caused; nothing for ok or for a
// failure without an error number (a check that said no: the caller tells the player itself).
[[nodiscard]] std::optional<platform::MessageBoxRequest> ReportStatus(
    const platform::Status& status);

void ReportLogText(int level, std::string_view format, FormatArgs args);
template <class... Args>
void ReportLogLine(int level, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    ReportLogText(level, format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    ReportLogText(level, format, FormatArgs(list, sizeof...(Args)));
  }
}

void DebugTraceText(std::string_view format, FormatArgs args);
template <class... Args>
void DebugTrace(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    DebugTraceText(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    DebugTraceText(format, FormatArgs(list, sizeof...(Args)));
  }
}

}  // namespace config

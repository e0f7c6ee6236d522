// Shared error reports shown to the player.
//
// ReportSystemError(code, detail): SystemErrorText(code) + "(" + code + ")" [+ " - " + detail],
// written at level 3 to the report log when one is set, then shown in a modal box with the
// caption "Virelda" and the error icon. Thread-safe. The report log is not owned.
//
// DebugTrace(format, args...): formats at most 1023 characters and sends them to an attached
// debugger only.
#pragma once

#include <string>

#include "config/format.h"
#include "config/logging_handler.h"

inline constexpr const char* kMessageCaption = "Virelda";

void SetReportLog(LoggingHandler* log);
std::string ComposeSystemErrorText(int code, const char* detail);
void ReportSystemError(int code, const char* detail = nullptr);
inline void ReportSystemError(int code, const std::string& detail) {
  ReportSystemError(code, detail.c_str());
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

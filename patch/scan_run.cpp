/*
 * Derives the launcher's tools name, forwards log calls to an optional handler, and ends a stopped
 * run after logging it.
 */
#include "patch/scan_run.h"

namespace patch {

void ScanTarget::BuildLauncherToolsName() {
  if (launcherFileName.empty()) return;
  size_t dot = launcherFileName.rfind('.');
  // No dot, or a leading dot, leaves the name unchanged. For "launcher.exe", the suffix goes
  // before ".exe".
  if (dot == std::string::npos || dot < 1) return;
  launcherToolsName = launcherFileName.substr(0, dot) + kToolsSuffix + launcherFileName.substr(dot);
}

void LogArgsTo(config::LoggingHandler* handler, int level, std::string_view format,
               config::FormatArgs args) {
  if (handler) handler->Log(level, format, args);
}

void ScanRun::EndStopped(ScannerError code, const std::string& what) {
  // A failure while logging is swallowed, so Fail still records the code.
  try {
    Log(3, "Run stopped: %s", what.empty() ? "unknown failure" : what);
  } catch (...) {
  }
  Fail(code);
}

}  // namespace patch

// The launcher's log: "launcher.log" in the current directory.
//
// Log(level, format, args) writes "YYYY-MM-DD hh:mm:ss " + message + "\r\n" when the settings of
// the store let it pass: `logging.able` (default 1; 0 writes nothing) and `logging.level` (default
// 3; lines below it are dropped). The message is cut to 2047 characters, the line end to what
// room remains in 2047. The file is opened with the first line written; if it then holds
// `logging.max_file_size` bytes or more (default 1048576; 0 or less: no limit) it is emptied.
// A file that cannot be opened loses the line; the next line tries again. Nothing about the log is
// ever reported. Log may be called from any thread: lines of concurrent threads stay whole and the
// file is opened once. Never throws.
#pragma once

#include <mutex>
#include <string>

#include "config/logging_handler.h"
#include "platform/files.h"

namespace config {

class SettingsTree;

class LauncherLogger : public LoggingHandler {
 public:
  // The process-wide handler writing "launcher.log" with the process-wide settings store.
  static LauncherLogger& Instance();

  // `path` and `settings` exist for tests and tools; nullptr settings means
  // SettingsTree::Instance().
  explicit LauncherLogger(std::string path = "launcher.log", SettingsTree* settings = nullptr);

  void Log(int level, std::string_view format, FormatArgs args) override;

  template <class... Args>
  void LogLine(int level, std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      Log(level, format, {});
    } else {
      const FormatArg list[] = {FormatArg(args)...};
      Log(level, format, FormatArgs(list, sizeof...(Args)));
    }
  }

 private:
  bool OpenLocked();

  std::string path_;
  SettingsTree* settings_;
  std::mutex mutex_;
  platform::File file_;
};

}  // namespace config

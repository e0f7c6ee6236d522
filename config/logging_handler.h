// The interface through which every log line of the launcher leaves the program.
// UpdateScanner::LoggingHandler is this interface; LauncherLogger implements it.
//
// Contract: Log may be called from any thread. Levels: 1 launch details, 2 actions and
// progress, 3 failures. The format follows FormatText's rules and reads only `args`.
#pragma once

#include "config/format.h"

namespace config {

class LoggingHandler {
 public:
  virtual ~LoggingHandler() = default;
  virtual void Log(int level, std::string_view format, FormatArgs args) = 0;
};

}  // namespace config

// A logging handler that keeps every formatted line with its level, safe to feed from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/format.h"
#include "config/logging_handler.h"

namespace test_support {

struct LogLine {
  int level;
  std::string text;
};

class RecordingLog : public config::LoggingHandler {
 public:
  void Log(int level, std::string_view format, config::FormatArgs args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, config::FormatText(4096, format, args)});
  }
  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // A line of exactly this level and text was logged.
  bool Has(int level, const std::string& text) const {
    for (const LogLine& line : lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  // Some line, written "<level> <text>", holds `part`.
  bool Contains(const std::string& part) const {
    for (const LogLine& line : lines()) {
      if ((std::to_string(line.level) + " " + line.text).find(part) != std::string::npos)
        return true;
    }
    return false;
  }
  // How many lines are exactly `text`.
  int Count(const std::string& text) const {
    int n = 0;
    for (const LogLine& line : lines()) n += line.text == text;
    return n;
  }
  // Every line as "<level> <text>\n", for failure messages and searches.
  std::string Dump() const {
    std::string all;
    for (const LogLine& line : lines()) all += std::to_string(line.level) + " " + line.text + "\n";
    return all;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace test_support

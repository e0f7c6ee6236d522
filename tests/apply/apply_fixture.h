// Shared fixture of the patch-application tests: a fresh working directory per test (the archive,
// the stamps, "HackShield" and "Redist" live in the working directory), a recording log and a
// recording message-box host.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config/format.h"
#include "config/logging_handler.h"
#include "config/report.h"
#include "platform/files.h"
#include "platform/message_box.h"

class RecordingLog : public config::LoggingHandler {
 public:
  void Log(int level, std::string_view format, config::FormatArgs args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::to_string(level) + " " + config::FormatText(4096, format, args));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Contains(const std::string& text) const {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class WorkingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/virelda-apply-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    platform::SetMessageBoxHost(&boxes_);
    config::SetReportLog(&reportLog_);
  }
  void TearDown() override {
    config::SetReportLog(nullptr);
    platform::SetMessageBoxHost(nullptr);
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }
  static std::string Read(const std::string& path) {
    std::string out;
    return platform::ReadFile(path, out) ? out : std::string("<missing>");
  }
  static void Write(const std::string& path, const std::string& data) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    ASSERT_TRUE(platform::WriteFile(path, data));
  }
  // Every regular file below the working directory, relative, sorted.
  std::vector<std::string> AllFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file())
        files.push_back(std::filesystem::relative(entry.path(), dir_).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string dir_;
  std::filesystem::path previous_;
  platform::ScriptedMessageBoxHost boxes_;
  RecordingLog reportLog_;
};

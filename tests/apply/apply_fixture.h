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
#include <optional>
#include <string>
#include <vector>

#include "config/format.h"
#include "config/logging_handler.h"
#include "config/report.h"
#include "platform/fault_env.h"
#include "platform/files.h"
#include "platform/status.h"
#include "platform/message_box.h"
#include "tests/support/process_guards.h"
#include "tests/support/recording_log.h"
#include "tests/support/settings_guards.h"
#include "tests/support/temp_folder.h"

using test_support::RecordingLog;

class WorkingDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    workingDir_.emplace(dir_);
    reportTo_.emplace(&reportLog_);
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
  // A failure as the player reads it (the launcher's system-error box).
  static std::string Told(const platform::Status& failure) {
    return config::ComposeSystemErrorText(
        failure.error(), failure.subject().empty() ? nullptr : failure.subject().c_str());
  }
  // Every regular file below the working directory, relative, sorted.
  std::vector<std::string> AllFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file())
        files.push_back(std::filesystem::relative(entry.path(), dir_).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  test_support::TempDir temp_{"virelda-apply"};
  platform::FaultEnv env_;
  std::string dir_;
  RecordingLog reportLog_;
  // Declared after what they point at: they are undone first.
  std::optional<test_support::ScopedWorkingDir> workingDir_;
  std::optional<test_support::ScopedReportLog> reportTo_;
};

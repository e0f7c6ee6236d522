// Scoped guards for process-wide state of the platform layer that tests change: each takes the
// state as it finds it and puts it back when the scope ends, so that nothing one test sets is
// seen by the next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_info.h"

namespace test_support {

// Makes a folder the working folder for the scope.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedWorkingDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path old_;
};

// Keeps an environment variable as found: its value (or its absence) comes back at the end.
class ScopedEnvironmentVariable {
 public:
  explicit ScopedEnvironmentVariable(std::string name) : name_(std::move(name)) {
    had_ = platform::GetEnvironmentVariable(name_, value_);
  }
  ~ScopedEnvironmentVariable() {
    int error = 0;
    if (had_) {
      platform::SetEnvironmentVariable(name_, value_, error);
    } else {
      platform::UnsetEnvironmentVariable(name_);
    }
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::string value_;
  bool had_ = false;
};

}  // namespace test_support

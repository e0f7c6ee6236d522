// Scoped guards for process-wide state of the config layer that tests change: the shared
// settings tree (which also holds the log level, iLogOn) and the report log.
#pragma once

#include <cstdint>
#include <string>

#include "config/logging_handler.h"
#include "config/report.h"
#include "config/settings_tree.h"

namespace test_support {

// Sets one key of config::SettingsTree::Instance() for the scope. Afterwards the key holds what it
// held before; a key that was absent is removed again (`absentValue` is what a reader assumes
// meanwhile, when it asks for the old value). Presence matters: an empty update.public_key is not
// the same as none.
class ScopedSetting {
 public:
  static ScopedSetting Int(std::string key, int32_t value, int32_t absentValue = 0) {
    ScopedSetting s(std::move(key), false);
    s.present_ = config::SettingsTree::Instance().HasKey(s.key_);
    s.int_ = config::SettingsTree::Instance().GetInt(s.key_, absentValue);
    config::SettingsTree::Instance().SetInt(s.key_, value);
    return s;
  }
  static ScopedSetting Text(std::string key, const std::string& value,
                            const std::string& absentValue = {}) {
    ScopedSetting s(std::move(key), true);
    s.present_ = config::SettingsTree::Instance().HasKey(s.key_);
    s.text_ = config::SettingsTree::Instance().HasKey(s.key_)
                  ? config::SettingsTree::Instance().GetString(s.key_, absentValue)
                  : absentValue;
    config::SettingsTree::Instance().SetString(s.key_, value);
    return s;
  }
  // A text key taken away for the scope.
  static ScopedSetting Absent(std::string key) {
    ScopedSetting s(std::move(key), true);
    s.present_ = config::SettingsTree::Instance().HasKey(s.key_);
    s.text_ = config::SettingsTree::Instance().GetString(s.key_, "");
    config::SettingsTree::Instance().Remove(s.key_);
    return s;
  }
  ScopedSetting(ScopedSetting&& other) noexcept
      : key_(std::move(other.key_)),
        text_(std::move(other.text_)),
        int_(other.int_),
        isText_(other.isText_),
        present_(other.present_),
        active_(other.active_) {
    other.active_ = false;
  }
  ~ScopedSetting() {
    if (!active_) return;
    if (!present_) {
      config::SettingsTree::Instance().Remove(key_);
    } else if (isText_) {
      config::SettingsTree::Instance().SetString(key_, text_);
    } else {
      config::SettingsTree::Instance().SetInt(key_, int_);
    }
  }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;
  ScopedSetting& operator=(ScopedSetting&&) = delete;

 private:
  ScopedSetting(std::string key, bool isText) : key_(std::move(key)), isText_(isText) {}

  std::string key_;
  std::string text_;
  int32_t int_ = 0;
  bool isText_ = false;
  bool present_ = false;
  bool active_ = true;
};

// Sends reports to `log` for the scope; to nowhere (the default) afterwards.
class ScopedReportLog {
 public:
  explicit ScopedReportLog(config::LoggingHandler* log) { config::SetReportLog(log); }
  ~ScopedReportLog() { config::SetReportLog(nullptr); }
  ScopedReportLog(const ScopedReportLog&) = delete;
  ScopedReportLog& operator=(const ScopedReportLog&) = delete;
};

}  // namespace test_support

// What the launcher does by itself once a run has completed: restart after a self-update, another
// update pass, a requested recovery or repacking, the periodic questions, or an exit.
#include "app/launcher_controller.h"
#include "app/page_directives.h"
#include "apply/archive_slot.h"
#include "apply/version_stamps.h"
#include "config/format.h"
#include "config/number_text.h"
#include "config/report.h"
#include "config/settings_tree.h"
#include "platform/env.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/clock.h"
#include "storage/packed_archive.h"

namespace app {

namespace {

constexpr const char* kQuestionFile = "launcher_conf.temp";
constexpr const char* kQuestionKey = "auto_checking.last_question_day";
constexpr int64_t kSecondsPerDay = 86400;

int32_t ArchiveFreeMegabytes() {
  storage::PackedArchive* archive = apply::SharedArchive();
  const uint64_t bytes = archive ? archive->GetTotalFreeSpace() : 0;
  return static_cast<int32_t>(std::min<uint64_t>(bytes >> 20, INT32_MAX));
}

bool AskYesNo(platform::MessageBoxHost& boxes, const std::string& text) {
  return platform::ShowMessageBox(boxes, text, config::kMessageCaption, platform::BoxButtons::YesNo,
                                  platform::BoxIcon::Information) == platform::BoxAnswer::Yes;
}

}  // namespace

bool LauncherController::SelfRestart() {
  Log(2, "auto: launch launcher.exe for update.");
  std::string commandLine = commandLine_;
  if (commandLine.size() > config::kLongTextLimit) commandLine.resize(config::kLongTextLimit);
  // The new launcher must be able to take the single-instance lock; this one is about to quit.
  instance_.Release();
  platform::ChildProcess child;
  if (const platform::Status started = env_.StartProcess(commandLine, nullptr, child);
      !started.ok()) {
    platform::ShowMessageBox(boxes_, config::ReportSystemError(started.error()));
    instance_.Acquire(f_.appName, lockFolder_);
    return false;
  }
  child.Release();
  return true;
}

bool LauncherController::PeriodicQuestionDue(int32_t days, int64_t& now) const {
  config::SettingsTree temporary;
  temporary.LoadFromFile(kQuestionFile, true);
  const int64_t last = config::ParseInt64Prefix(temporary.GetString(kQuestionKey, "0"));
  now = env_.NowSeconds();
  // A day count times 86400 always fits; the sum may not, and then it saturates: a far-future
  // timestamp is never due, a far-past one always is.
  const int64_t span = static_cast<int64_t>(days) * kSecondsPerDay;
  int64_t due = 0;
  if (__builtin_add_overflow(last, span, &due)) return span < 0;
  return now >= due;
}

void LauncherController::StoreQuestionTime(int64_t now) const {
  config::SettingsTree temporary;
  temporary.LoadFromFile(kQuestionFile, true);
  temporary.SetString(kQuestionKey, std::to_string(now));
  temporary.SaveToFile(kQuestionFile);
}

void LauncherController::RunAutoFollowUps() {
  if (apply::LauncherUpdated) {
    if (settings_->GetInt("update.launcher.auto_restart", 0) == 1) {
      if (!SelfRestart()) return;
    } else if (settings_->GetInt("update.launcher.alarm", 1) == 1) {
      platform::ShowMessageBox(boxes_, f_.launcherUpdateMessage, config::kMessageCaption,
                               platform::BoxButtons::Ok, platform::BoxIcon::Information);
    }
    host_->PostQuit(0);
    return;
  }
  if (scanner_->GetProgress().continueQuery) {
    // The next pass asks the server that asked for it, on the port that query used.
    const int32_t port = scanner_->target().serverPort;
    StartTimer();
    NavigateMainPage();
    WireScanner();
    scanner_->StartQueryPatchInfo(Target(port));
    return;
  }
  if (settings_->GetInt("checking.need", 0) != 0) {
    settings_->SetInt("checking.need", 0);
    StartRecovery();
    return;
  }
  if (settings_->GetInt("repacking.need", 0) != 0) {
    settings_->SetInt("repacking.need", 0);
    bool started = false;
    AskRepacking(started);
    if (started) {
      StartRepacking();
      return;
    }
  }
  if (f_.checkingAble != 0) {
    int64_t now = 0;
    if (PeriodicQuestionDue(f_.checkingQuestionDays, now)) {
      StoreQuestionTime(now);
      if (AskYesNo(boxes_, f_.recoveryQuestion)) {
        Log(2, "auto: checking yes.");
        StartRecovery();
        return;
      }
    }
  }
  if (f_.repackingMinMB != 0) {
    int64_t now = 0;
    if (PeriodicQuestionDue(f_.repackingRequestionDays, now) &&
        ArchiveFreeMegabytes() >= f_.repackingMinMB) {
      bool started = false;
      AskRepacking(started);
      if (started) {
        Log(2, "auto: repacking yes.");
        StartRepacking();
        return;
      }
      StoreQuestionTime(now);
    }
  }
  if (settings_->GetInt("update.complete.auto_exit", 0) != 0) host_->PostQuit(0);
}

}  // namespace app

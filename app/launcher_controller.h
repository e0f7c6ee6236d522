// LauncherController: the launcher's controller. It binds the start page (page directives), answers
// the page's commands and posted forms, polls the update scanner on the status timer and writes the
// page's status elements, runs the follow-ups after a run, shows the error page, and wires the
// patch engine at start-up.
//
// What a caller may rely on:
//  - Toolkit-free: it reaches its window only through BrowserHost and the user only through the
//    message-box host its face gives it (the runs' and the applier's reports included, which
//    come from worker threads). Every other call, in both directions, happens on the UI thread.
//    Host and box host must outlive the controller.
//  - The engine objects (scanner, download handler, log, settings) are not owned; they must
//    outlive the controller. The defaults are the process-wide ones.
//  - Every file, process and clock call of the controller and of the default engine objects goes
//    through the Env it is given (the program's main passes the system's), so that a test can
//    start the whole launcher over a FaultEnv.
//  - Every format that a page supplies goes through the safe formatter (config/format.h).
//  - Construction reads the settings sources, wires the engine, takes the single-instance lock
//    and then opens the packed archive; a launcher without the lock changes nothing in the game
//    folder but the ".old" copy of its own executable. OnInitDialog opens the start page; false
//    means nothing was opened: another launcher holds the lock (quit code 0) or the archive
//    could not be opened (quit code kNoArchiveExitCode, after the error box).
//  - The process ends through BrowserHost::PostQuit; the controller never exits the process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/browser_host.h"
#include "app/controller_fields.h"
#include "app/engine_wiring.h"
#include "app/run_status.h"
#include "app/single_instance.h"
#include "patch/update_scanner.h"
#include "platform/message_box.h"

namespace apply {
class UpdateApplier;
}
namespace platform {
class Env;
}
namespace config {
class LoggingHandler;
class SettingsTree;
}  // namespace config

namespace app {

struct ControllerSetup {
  BrowserHost* host = nullptr;
  patch::UpdateScanner* scanner = nullptr;   // nullptr: the process-wide scanner
  apply::UpdateApplier* handler = nullptr;   // nullptr: the process-wide download handler
  config::LoggingHandler* log = nullptr;     // nullptr: LauncherLogger::Instance()
  config::SettingsTree* settings = nullptr;  // nullptr: SettingsTree::Instance()
  bool loadStartupSources = true;            // false: the settings are already what they should be
  bool readMachineGamePath = true;           // false: the game folder is the working directory
  std::string singleInstanceFolder;          // empty: /tmp
  // The process's command line, as the program's main read it: its switches, the launcher's own
  // file name and a self-restart come from here.
  std::string commandLine;
};

// The quit code of a launcher whose packed archive cannot be opened.
inline constexpr int kNoArchiveExitCode = 255;

class LauncherController : public BrowserEvents, public RunStatus {
 public:
  LauncherController(platform::Env& env, platform::MessageBoxHost& boxes,
                     const ControllerSetup& setup);
  ~LauncherController() override;
  LauncherController(const LauncherController&) = delete;
  LauncherController& operator=(const LauncherController&) = delete;

  // Window creation: the window size, the start page, the engine's start-up setting. False when
  // construction found another launcher or no archive: only the quit was posted.
  bool OnInitDialog();
  // The quit code OnInitDialog posts when it answers false (0: another launcher runs).
  int StartFailureCode() const;
  // The exit path: optional confirmation, quit, scanner cancel. False when the user declined.
  bool OnCancel();

  // BrowserEvents.
  bool OnBeforeNavigate(const std::string& url, const std::string& post_data) override;
  void OnNavigateComplete(const std::string& url, const std::string& source,
                          bool top_frame) override;
  void OnNavigateError(const std::string& url, int status) override;
  void OnStatusTimer() override;
  void OnEnterKey() override;
  void OnCloseRequest() override;
  void OnForeignFrameCommand(const std::string& url) override;

  // RunStatus.
  RunSnapshot Snapshot() const override;
  void WaitForChange(const RunSnapshot& seen, std::chrono::milliseconds limit) const override;

  // Page binding (after every completed load).
  void InitPage(const std::string& source);
  void NavigateMainPage();
  void NavigateErrorPage();
  void StartRecovery();
  void StartRepacking();
  void RunAutoFollowUps();
  void StartGame();
  // The page's application, patch server and launcher file name, asked on `port`.
  patch::ScanTarget Target(int32_t port) const;
  // Sets the scanner's handlers to the controller's download handler and log.
  void WireScanner();

  // Renderers of the status display.
  // Each renderer shows figures of one snapshot, taken once per tick.
  void ShowQueryInfo();
  void ShowCheckingProgress(const patch::UpdateScanner::Progress& p);
  void ShowRepackingProgress(const patch::UpdateScanner::Progress& p);
  void ShowDownloadProgress(const patch::UpdateScanner::Progress& p);
  void ShowCompletion(const patch::UpdateScanner::Progress& p, bool stateChanged);
  void ShowError(const patch::UpdateScanner::Progress& p);
  void ShowVersions();
  std::string MakeProgressBar(int32_t percent) const;
  static std::string PercentageText(int32_t percent);
  // The error text: message(code)[ - file]<hr ...>[continue link].
  std::string ComposeErrorText(const patch::UpdateScanner::Progress& p) const;

  const ControllerFields& Fields() const { return f_; }
  bool StatusTimerRunning() const { return timerRunning_; }
  patch::UpdateScanner& Scanner() { return *scanner_; }
  const std::string& PageSource() const { return pageSource_; }

 private:
  // Navigation commands (the text after "action://").
  void RunCommand(const std::string& command, bool& proceed);
  void ApplyPostedForm(const std::string& postData);
  void CommandConfig(bool& proceed);
  void ApplyWindowMode(bool on);
  void ReadWindowMode();
  // Asks the repacking question with the archive's free and data megabytes; true for Yes.
  void AskRepacking(bool& started);
  void StartTimer();
  void StopTimer();
  void ReadInstalledVersions();
  void Log(int level, const std::string& line);
  int32_t PagePort() const;
  void Set(const char* id, const std::string& html);
  // Whole-run bar of one kind (0 checking, 1 repacking, 2 download).
  void ShowRunBar(int kind, int32_t percent);
  void ShowItemProgress(int32_t index, int32_t count, int kind);
  bool SelfRestart();
  bool PeriodicQuestionDue(int32_t days, int64_t& now) const;
  void StoreQuestionTime(int64_t now) const;

  platform::Env& env_;
  platform::MessageBoxHost& boxes_;
  BoxRunReporter reporter_;  // wired to the scanner: its runs' failures come up in boxes_
  BrowserHost* host_;
  patch::UpdateScanner* scanner_;
  apply::UpdateApplier* handler_;
  config::LoggingHandler* log_;
  config::SettingsTree* settings_;
  std::string lockFolder_;
  std::string commandLine_;
  ControllerFields f_;
  SingleInstance instance_;
  enum class StartFailure { None, OtherInstance, NoArchive };
  StartFailure startFailure_ = StartFailure::None;

  std::string pageSource_;  // the source of the top page last bound
  bool timerStartPending_ = true;
  bool manualUpdateFollowed_ = false;  // MANUAL_UPDATE opened its target in this run
  bool timerRunning_ = false;
  int32_t previousState_ = patch::UpdateScanner::STATE_IDLE;
  std::array<int32_t, 3> lastRunPercent_ = {-1, -1, -1};
  std::string errorText_;
  bool pageTooLarge_ = false;  // the run failed on a page over kMaxPageBytes
};

}  // namespace app

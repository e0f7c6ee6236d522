// Construction, window creation, exit, the browser's events and the small helpers shared by the
// controller's other files (page binding, navigation actions, status display, follow-ups).
#include "app/launcher_controller.h"

#include <clocale>

#include "app/engine_wiring.h"
#include "app/error_page.h"
#include "app/launcher_globals.h"
#include "app/startup_sources.h"
#include "apply/update_applier.h"
#include "apply/version_stamps.h"
#include "config/launcher_log.h"
#include "config/report.h"
#include "config/settings_tree.h"
#include "launch/start_game.h"
#include "platform/env.h"
#include "platform/ini.h"
#include "platform/message_box.h"
#include "patch/url_scheme.h"
#include "platform/process.h"

namespace app {

using config::DebugTrace;
using patch::UpdateScanner;

namespace {

constexpr int kStatusTimerMs = 20;
constexpr const char* kGameOptionsFile = "./virelda_v1.opt";

// The user-default locale as the C run time spells it ("language_COUNTRY.codeset"), or empty.
std::string UserLocaleName() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::string value;
    if (platform::GetEnvironmentVariable(name, value) && !value.empty()) {
      return value == "C" || value == "POSIX" ? std::string() : value;
    }
  }
  return {};
}

}  // namespace

LauncherController::LauncherController(platform::Env& env, platform::MessageBoxHost& boxes,
                                       const ControllerSetup& setup)
    : env_(env),
      boxes_(boxes),
      reporter_(boxes),
      host_(setup.host),
      scanner_(setup.scanner ? setup.scanner : &LauncherScanner(env)),
      handler_(setup.handler ? setup.handler : &LauncherDownloadHandler(env)),
      log_(setup.log ? setup.log : &config::LauncherLogger::Instance()),
      settings_(setup.settings ? setup.settings : &config::SettingsTree::Instance()),
      lockFolder_(setup.singleInstanceFolder),
      commandLine_(setup.commandLine) {
  // Game folder and patch engine; the launcher's file name (its ".old" copy goes here).
  SetUpGamePath(setup.readMachineGamePath);
  f_.launcherFileName = LauncherFileNameFrom(commandLine_);
  WireEngine(env_, *scanner_, *handler_, *log_, reporter_, boxes_, f_.launcherFileName);
  config::SetReportLog(log_);
  f_.updateDisabled = false;
  f_.pageChanged = true;
  patch::SetDefaultUrlScheme("http://");

  if (setup.loadStartupSources) {
    StartupSources sources;
    sources.commandLine = commandLine_;
    LoadStartupSettings(*settings_, sources);
  }

  const std::string crtLocale = settings_->GetString("app.crt_locale", "");
  if (!crtLocale.empty()) std::setlocale(LC_CTYPE, crtLocale.c_str());
  f_.appName = settings_->GetString("app_name", "VURUZ");
  f_.startPage = settings_->GetString("start_page", kDefaultStartPage);
  const std::string locale = UserLocaleName();
  if (!locale.empty()) f_.startPage = settings_->GetString(locale, f_.startPage);
  LauncherWidth = settings_->GetInt("app.width", LauncherWidth);
  LauncherHeight = settings_->GetInt("app.heigth", LauncherHeight);
  ReadInstalledVersions();
  ReadWindowMode();
  f_.checkPid = false;
  f_.checkPidNumber = 0;
  f_.checkingAble = settings_->GetInt("checking.able", 0);
  f_.checkingQuestionDays = settings_->GetInt("checking.question_day", 0);
  f_.repackingMinMB = settings_->GetInt("repacking.auto.min_mb", 0);
  f_.repackingRequestionDays = settings_->GetInt("repacking.auto.requestion_day", 0);

  // Opening the archive may finish a swap another launcher left half done: only the launcher
  // that holds the single-instance lock may touch the game folder. Everything above only reads.
  if (!instance_.Acquire(f_.appName, lockFolder_)) {
    startFailure_ = StartFailure::OtherInstance;
  } else if (!handler_->OpenArchive()) {
    startFailure_ = StartFailure::NoArchive;
  }
}

// A run that has ended is joined here, so that quitting leaves no thread behind; a run still
// under way (the player quit mid-download) is left to end with the process, as before.
LauncherController::~LauncherController() {
  // A run that has made its last move is ending: its thread may not have returned yet when the
  // face quits at once on that move. It is waited for (bounded, should its end hang), so that it
  // is joined and reads the reporter no more.
  if (!UpdateScanner::IsRunState(scanner_->progress().state())) {
    scanner_->WaitForRunEnd(std::chrono::seconds(5));
  }
  // With no run under way nothing reads the reporter: a scanner that outlives this controller
  // (the process-wide one) must not keep it.
  if (scanner_->JoinIfEnded() && scanner_->context().reporter == &reporter_) {
    scanner_->context().reporter = nullptr;
  }
  instance_.Release();
  config::ClearReportLog(log_);  // the log may go with this controller
}

int LauncherController::StartFailureCode() const {
  return startFailure_ == StartFailure::NoArchive ? kNoArchiveExitCode : 0;
}

bool LauncherController::OnInitDialog() {
  if (startFailure_ != StartFailure::None) {
    host_->PostQuit(StartFailureCode());
    return false;
  }
  host_->ResizeAndCentre(LauncherWidth, LauncherHeight);
  host_->Navigate(f_.startPage);
  patch::RunOptions options = scanner_->options();
  options.continueOnError = settings_->GetInt("download.continue", 0) != 0;
  scanner_->SetOptions(options);
  return true;
}

bool LauncherController::OnCancel() {
  if (f_.confirmOnExit &&
      platform::ShowMessageBox(boxes_, f_.exitConfirmMessage, config::kMessageCaption,
                               platform::BoxButtons::OkCancel,
                               platform::BoxIcon::Information) != platform::BoxAnswer::Ok) {
    return false;
  }
  host_->PostQuit(0);
  {
    // The window answers the worker's boxes on this thread, which now waits for the worker:
    // until the run has ended they are answered at once, as if closed.
    platform::OtherThreadsBoxesDismissed dismissed(boxes_);
    scanner_->Cancel();
  }
  return true;
}

void LauncherController::OnCloseRequest() { OnCancel(); }

void LauncherController::OnForeignFrameCommand(const std::string& url) {
  scanner_->Log(3, "Ignored a command from a frame of another origin: %s", url);
}

void LauncherController::OnEnterKey() {
  if (scanner_->GetProgress().state == UpdateScanner::STATE_COMPLETED) StartGame();
}

void LauncherController::OnNavigateComplete(const std::string& url, const std::string& source,
                                            bool top_frame) {
  // A page is bound once, from its own source; its frames' loads (which may complete before
  // the page's source is known) bind nothing.
  if (!top_frame) return;
  pageSource_ = source;
  InitPage(pageSource_);
}

void LauncherController::NavigateMainPage() {
  DebugTrace("NavigateMainPage()\n");
  host_->Navigate(f_.startPage);
}

void LauncherController::NavigateErrorPage() {
  DebugTrace("NavigateErrorPage()\n");
  host_->ShowErrorPage(ErrorPageHtml());
}

void LauncherController::OnNavigateError(const std::string& url, int status) {
  DebugTrace("OnNavigateError\n");
  host_->StopLoading();
  host_->ShowErrorPage(ErrorPageHtml());
  // Unless a failure is recorded already; a run under way is stopped, its result would land
  // behind the error page.
  if (scanner_->FailFromOutside(UpdateScanner::ERROR_INDEX_SERVER))
    pageTooLarge_ = status == kPageTooLargeStatus;
}

void LauncherController::WireScanner() {
  scanner_->SetDownloadHandler(handler_);
  scanner_->SetLoggingHandler(log_);
}

void LauncherController::StartGame() {
  launch::StartGameRequest request;
  request.executeFileName = f_.executeFileName;
  request.launchArgument = f_.launchArgument;
  request.checkPid = f_.checkPid;
  request.checkPidNumber = f_.checkPidNumber;
  request.checkPidTarget = f_.checkPidTarget;
  request.launcherUpdateMessage = f_.launcherUpdateMessage;
  request.appName = f_.appName;
  request.launcherUpdated = apply::LauncherUpdated;
  request.log = log_;
  request.settings = settings_;
  request.tell = [this](const launch::PlayerNotice& notice) {
    if (!notice.failure.ok()) {
      TellPlayer(boxes_, notice.failure, {});
    } else {
      platform::ShowMessageBox(
          boxes_, notice.sentence, config::kMessageCaption, platform::BoxButtons::Ok,
          notice.information ? platform::BoxIcon::Information : platform::BoxIcon::Error);
    }
  };
  // A start that failed ends the launcher with 1, so that a script sees it.
  request.quit = [this](int exitCode) { host_->PostQuit(exitCode); };
  launch::StartGame(env_, request);
  f_.launchArgument = request.launchArgument;
}

void LauncherController::WaitForChange(const RunSnapshot& seen,
                                       std::chrono::milliseconds limit) const {
  scanner_->WaitForStateChange(static_cast<UpdateScanner::ScannerState>(seen.state), limit);
}

RunSnapshot LauncherController::Snapshot() const {
  const UpdateScanner::Progress p = scanner_->GetProgress();
  RunSnapshot s;
  s.state = p.state;
  s.errorCode = p.error;
  s.downloadedBytes = static_cast<uint32_t>(p.downloadedBytes);
  s.totalBytes = static_cast<uint32_t>(p.totalBytes);
  s.fileIndex = p.fileIndex;
  s.fileCount = p.fileCount;
  if (s.state == UpdateScanner::STATE_ERROR) {
    s.phase = RunSnapshot::Phase::Failed;
  } else if (s.state == UpdateScanner::STATE_COMPLETED && !timerRunning_) {
    s.phase = RunSnapshot::Phase::Completed;
  } else if (s.state == UpdateScanner::STATE_IDLE) {
    s.phase = RunSnapshot::Phase::Idle;
  } else {
    s.phase = RunSnapshot::Phase::Busy;
  }
  return s;
}

patch::ScanTarget LauncherController::Target(int32_t port) const {
  return patch::ScanTarget{f_.appName, f_.updateServer, f_.launcherFileName, port};
}

void LauncherController::StartTimer() {
  timerRunning_ = true;
  host_->StartStatusTimer(kStatusTimerMs);
}

void LauncherController::StopTimer() {
  timerRunning_ = false;
  host_->StopStatusTimer();
}

void LauncherController::ReadInstalledVersions() { app::ReadInstalledVersions(env_, boxes_); }

void LauncherController::Log(int level, const std::string& line) {
  scanner_->Log(level, "%s", line);
}

void LauncherController::Set(const char* id, const std::string& html) {
  host_->SetElementHtml(id, html);
}

void LauncherController::ReadWindowMode() {
  f_.windowMode =
      platform::GetPrivateProfileInt("VIRELDA", "GRAPHIC_WINMODE", 0, kGameOptionsFile) != 0;
}

void LauncherController::ApplyWindowMode(bool on) {
  Set("WINDOWMODECHK", on ? std::string() : f_.windowModeChkButton);
  Set("WINDOWMODEOFF", on ? f_.windowModeOffButton : std::string());
}

}  // namespace app

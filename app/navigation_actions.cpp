// The page's commands ("action://NAME/") and posted forms, and the two run starters they share
// with the follow-ups: StartRecovery and StartRepacking.
#include "app/launcher_controller.h"
#include "app/page_directives.h"
#include "apply/update_applier.h"
#include "apply/archive_slot.h"
#include "config/format.h"
#include "config/number_text.h"
#include "config/report.h"
#include "config/settings_tree.h"
#include "patch/tokens.h"
#include "platform/ascii_text.h"
#include "platform/ini.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "storage/packed_archive.h"
#include "storage/repacking.h"

namespace app {

using config::kMessageCaption;
using patch::UpdateScanner;

namespace {

constexpr const char* kActionScheme = "action://";
constexpr const char* kConfigTool = "VireldaConfig.exe";

using platform::StartsWithNoCase;

// The archive's free and data sizes in whole megabytes (0 without an archive).
void ArchiveMegabytes(int32_t& freeMB, int32_t& dataMB) {
  storage::PackedArchive* archive = apply::SharedArchive();
  const uint64_t freeBytes = archive ? archive->GetTotalFreeSpace() : 0;
  const uint64_t dataBytes = archive ? archive->GetTotalDataSize() : 0;
  // Shifting by 20 turns bytes into whole megabytes, rounding down (3,145,727 bytes give 2), and
  // the cap keeps a huge archive from wrapping to a negative int32_t.
  freeMB = static_cast<int32_t>(std::min<uint64_t>(freeBytes >> 20, INT32_MAX));
  dataMB = static_cast<int32_t>(std::min<uint64_t>(dataBytes >> 20, INT32_MAX));
}

}  // namespace

bool LauncherController::OnBeforeNavigate(const std::string& url, const std::string& post_data) {
  bool cancel = false;
  if (!post_data.empty()) ApplyPostedForm(post_data);
  f_.pageChanged = true;
  if (StartsWithNoCase(url, kActionScheme)) {
    cancel = true;
    bool proceed = true;
    RunCommand(url.substr(std::string_view(kActionScheme).size()), proceed);
  }
  return cancel;
}

void LauncherController::ApplyPostedForm(const std::string& postData) {
  std::string server, argument, appName, exeName;
  for (const FormField& field : ParseFormFields(postData)) {
    const struct {
      const char* name;
      std::string* value;
    } known[] = {
        {"upsv", &server}, {"argu", &argument}, {"app_name", &appName}, {"exe_name", &exeName}};
    for (const auto& k : known) {
      // Names match case-insensitively; a name posted twice keeps its last value, and unknown
      // names are ignored.
      if (platform::EqualsNoCase(field.name, k.name)) *k.value = field.value;
    }
  }
  // A query starts only when the scanner is idle, updates are not disabled and the form named a
  // server; the page's own UPDATE_PORT, or its default, picks the port.
  if (scanner_->GetProgress().state == UpdateScanner::STATE_IDLE && !f_.updateDisabled &&
      !server.empty()) {
    StartTimer();
    f_.launchArgument = argument;
    // The page's own server, when it names one, wins over the posted one. An empty UPDATE_SERVER
    // names none: it is how a page keeps the update from starting by itself and leaves the
    // server to its form.
    const std::optional<std::string> pageServer = ReadPageDirective(pageSource_, "UPDATE_SERVER");
    f_.updateServer = pageServer && !pageServer->empty() ? *pageServer : server;
    Set("START_BUTTON", "");
    WireScanner();
    scanner_->StartQueryPatchInfo(Target(PagePort()));
  }
  // Empty posted names leave the current application and executable names as they were.
  if (!appName.empty()) f_.appName = appName;
  if (!exeName.empty()) f_.executeFileName = exeName;
}

void LauncherController::RunCommand(const std::string& command, bool& proceed) {
  // Each command matches as a case-insensitive prefix, so text after the name, such as the
  // trailing slash, is ignored; no name is a prefix of another, so the branch order does not
  // change which one runs.
  const auto is = [&](const char* name) { return StartsWithNoCase(command, name); };
  const UpdateScanner::Progress p = scanner_->GetProgress();
  const bool idle = p.state == UpdateScanner::STATE_IDLE;
  const bool completed = p.state == UpdateScanner::STATE_COMPLETED;
  // Only a run that stopped with files still to fetch can be resumed; anywhere else a download
  // over the list would report a completion that never happened.
  const bool resumable =
      p.state == UpdateScanner::STATE_ERROR && p.fileIndex >= 0 && p.fileIndex < p.fileCount;
  // RETRY and START do nothing while the scanner is busy: the condition fails and no later name
  // matches.
  if (is("RETRY") && idle) {
    Log(2, "action: retry update.");
    NavigateMainPage();
    WireScanner();
    scanner_->StartQueryPatchInfo(Target(kCommandPort));
  } else if (is("CONTINUE")) {
    if (!resumable) return;
    Log(2, "action: continue download.");
    previousState_ = UpdateScanner::STATE_IDLE;
    NavigateMainPage();
    StartTimer();
    WireScanner();
    scanner_->StartDownload();
  } else if (is("MINIMIZE")) {
    host_->Minimize();
  } else if (is("DESTROY")) {
    Log(2, "action: destroy launcher.");
    OnCancel();
    proceed = false;
  } else if (is("WINDOWMODEOFF")) {
    f_.windowMode = false;
    ApplyWindowMode(false);
    // The choice is written to the option file as "0" or "1" so that it lasts beyond this run.
    platform::WritePrivateProfileString("VIRELDA", "GRAPHIC_WINMODE", "0", "./virelda_v1.opt");
  } else if (is("WINDOWMODECHK")) {
    f_.windowMode = true;
    ApplyWindowMode(true);
    platform::WritePrivateProfileString("VIRELDA", "GRAPHIC_WINMODE", "1", "./virelda_v1.opt");
  } else if (is("START") && idle) {
    Log(2, "action: start update.");
    Set("START_BUTTON", "");
    WireScanner();
    scanner_->StartQueryPatchInfo(Target(kCommandPort));
  } else if (is("CONFIG")) {
    Log(2, "action: launch config.");
    CommandConfig(proceed);
  } else if (is("CHECK")) {
    // Checking and repacking run only after a completed pass; otherwise the busy message is shown
    // and proceed turns false.
    if (!completed) {
      platform::ShowMessageBox(boxes_, f_.busyMessage, kMessageCaption, platform::BoxButtons::Ok,
                               platform::BoxIcon::Error);
      proceed = false;
    } else if (platform::ShowMessageBox(
                   boxes_, f_.recoveryQuestion, kMessageCaption, platform::BoxButtons::YesNo,
                   platform::BoxIcon::Information) == platform::BoxAnswer::Yes) {
      StartRecovery();
    } else {
      proceed = false;
    }
  } else if (is("REPACKING")) {
    if (!completed) {
      platform::ShowMessageBox(boxes_, f_.busyMessage, kMessageCaption, platform::BoxButtons::Ok,
                               platform::BoxIcon::Error);
      proceed = false;
    } else {
      bool started = false;
      AskRepacking(started);
      if (started) StartRepacking();
      proceed = started;
    }
  } else if (is("LAUNCH")) {
    StartGame();
  }
}

void LauncherController::AskRepacking(bool& started) {
  int32_t freeMB = 0, dataMB = 0;
  ArchiveMegabytes(freeMB, dataMB);
  // The question text receives the free size first and the data size second, both in megabytes,
  // and is limited to kLongTextLimit.
  const std::string question =
      config::Format(config::kLongTextLimit, f_.repackingQuestion, freeMB, dataMB);
  started = platform::ShowMessageBox(boxes_, question, kMessageCaption, platform::BoxButtons::YesNo,
                                     platform::BoxIcon::Information) == platform::BoxAnswer::Yes;
}

void LauncherController::CommandConfig(bool& proceed) {
  std::string parameters = f_.launchArgument;
  // Locale and country are appended only as a pair, giving the launch argument followed by "
  // /locale:xx /country:yy".
  if (settings_->HasKey("locale") && settings_->HasKey("country")) {
    parameters += " /locale:" + settings_->GetString("locale", "");
    parameters += " /country:" + settings_->GetString("country", "");
  }
  // The tool's arguments become its argv; nothing is given to a shell.
  std::string commandLine = kConfigTool;
  commandLine += " ";
  commandLine += parameters;
  platform::ChildProcess tool;
  int error = 0;
  // On a failed spawn the system error is shown, and the window is neither minimized nor restored.
  if (!tool.Spawn(commandLine, nullptr, error)) {
    platform::ShowMessageBox(boxes_, config::ReportSystemError(error, kConfigTool));
    proceed = false;
    return;
  }
  host_->Minimize();
  // Wait(-1) blocks this thread until the tool exits, with the launcher minimized meanwhile; the
  // window mode is then read and applied again.
  tool.Wait(-1);
  host_->Restore();
  ReadWindowMode();
  ApplyWindowMode(f_.windowMode);
}

void LauncherController::StartRecovery() {
  Log(2, "action: start recovery.");
  // Unlike PagePortOrDefault, a present UPDATE_PORT is passed on as read, so one that reads as 0
  // gives port 0; only an absent directive gives kPageDefaultPort.
  const std::optional<std::string> port = ReadPageDirective(pageSource_, "UPDATE_PORT");
  if (f_.updateServer.empty()) {
    Log(3, "action: recovery error. updateserver address empty.");
    return;
  }
  // The archive opens before the timer starts and the page changes, so a failed open leaves the
  // launcher as it was.
  if (!handler_->OpenArchive()) return;  // the box has told the player; nothing starts
  StartTimer();
  NavigateMainPage();
  ReadInstalledVersions();
  const int32_t configured = settings_->GetInt("checking.max_failed_count", 0);
  // Only a positive setting raises the scanner's limit; 0, a negative value or a missing key keeps
  // its options.
  if (configured > 0) {
    patch::RunOptions options = scanner_->options();
    options.RaiseMaxFailedCount(configured);
    scanner_->SetOptions(options);
  }
  WireScanner();
  scanner_->StartChecking(Target(port ? config::ParseIntPrefix(*port) : kPageDefaultPort));
}

void LauncherController::StartRepacking() {
  Log(2, "action: start repacking.");
  // The same order as recovery: no timer and no navigation without an open archive.
  if (!handler_->OpenArchive()) return;  // the box has told the player; nothing starts
  StartTimer();
  NavigateMainPage();
  WireScanner();
  scanner_->StartRepacking(apply::SharedArchive(), false);
}

}  // namespace app

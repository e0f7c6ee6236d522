// InitPage: reads the directives of the page just loaded and writes the page's initial state.
#include <algorithm>
#include <cstdio>

#include "app/launcher_controller.h"
#include "app/launcher_globals.h"
#include "app/page_directives.h"
#include "apply/update_applier.h"
#include "config/format.h"
#include "config/number_text.h"
#include "config/report.h"
#include "config/settings_tree.h"
#include "launch/page_programs.h"
#include "platform/ascii_text.h"
#include "platform/message_box.h"

namespace app {

using patch::UpdateScanner;

void LauncherController::InitPage(const std::string& source) {
  config::DebugTrace("InitPage\n");
  // Directives come from the source passed in, which may differ from the stored pageSource_ that
  // PagePort and the commands read.
  const auto directive = [&](std::string_view name) { return ReadPageDirective(source, name); };
  const auto replace = [&](std::string_view name, std::string& field) {
    if (auto value = directive(name)) field = *value;
  };

  // Flags are only ever set here, so a later page without CONFIRM_ON_EXIT or SINGLE_PROGRESSBAR
  // does not clear them; the word may stand anywhere in the source.
  if (PageHasFlag(source, "CONFIRM_ON_EXIT")) f_.confirmOnExit = true;
  if (PageHasFlag(source, "SINGLE_PROGRESSBAR")) f_.singleProgressBar = true;
  // The bar format defaults by layout, and PROGRESS_BAR_DECO, read further down, replaces it.
  f_.progressBarFormat = f_.singleProgressBar ? kImageBarFormat : kTableBarFormat;

  if (auto value = directive("LAUNCH_ARGUMENT")) {
    f_.launchArgument = *value;
    config::SettingsTree temporary;
    // The argument is parsed into a throwaway tree only to read its country; "JP" or "us" in any
    // case sets localeVariants, and nothing here clears it.
    temporary.ImportCommandLine(*value);
    const std::string country = platform::ToLowerAscii(temporary.GetString("country", ""));
    if (country == "jp" || country == "us") handler_->localeVariants = true;
  }
  if (auto value = directive("LAUNCHER_SIZE")) {
    int32_t size[2] = {LauncherWidth, LauncherHeight};
    // Any count above zero applies: "800" alone changes the width and keeps the current height.
    if (ScanCommaInts(*value, 2, size) > 0) {
      LauncherWidth = size[0];
      LauncherHeight = size[1];
      host_->ResizeAndCentre(LauncherWidth, LauncherHeight);
    }
  }
  if (auto value = directive("TRANSPARENCY_COLOR")) {
    int32_t rgb[3] = {0, 0, 0};
    // Missing channels stay 0 and each is masked to its low byte, packed red-green-blue:
    // "255,0,128" gives 0xFF0080.
    ScanCommaInts(*value, 3, rgb);
    host_->SetTransparencyColor((static_cast<uint32_t>(rgb[0]) & 0xFF) << 16 |
                                (static_cast<uint32_t>(rgb[1]) & 0xFF) << 8 |
                                (static_cast<uint32_t>(rgb[2]) & 0xFF));
  } else {
    host_->SetTransparencyColor(std::nullopt);
  }

  f_.pageChanged = true;
  // A pending timer start is carried out once, on the first binding that finds it.
  if (timerStartPending_) {
    timerStartPending_ = false;
    StartTimer();
  }

  if (auto value = directive("MANUAL_UPDATE")) {
    const std::optional<ManualUpdate> manual = ParseManualUpdate(*value);
    // The redirect needs at least a range and a target and must cover the installed main version:
    // "100-120|target" with version 110 disables updates and opens the target.
    if (manual && manual->parts.size() >= 2 && manual->Covers(patch::InstalledMainVersion)) {
      f_.updateDisabled = true;
      // The redirect happens once per run: a page that names itself (or a page that leads back
      // to it) would otherwise open the target and load the page again on every binding.
      if (!manualUpdateFollowed_) {
        manualUpdateFollowed_ = true;
        std::string refused;
        // A refused target is logged and shown, but the quit or navigation that follows still
        // happens.
        if (launch::PageTargetAllowed({f_.appName, settings_}, manual->parts[1], refused)) {
          host_->OpenExternal(manual->parts[1]);
        } else {
          Log(3, "action: manual update. refused: " + refused);
          platform::ShowMessageBox(boxes_, refused, config::kMessageCaption,
                                   platform::BoxButtons::Ok, platform::BoxIcon::Error);
        }
        if (manual->parts.size() < 3) {
          // The launcher ends here; nothing of this page is bound any further.
          host_->PostQuit(0);
          return;
        }
        host_->Navigate(manual->parts[2]);
      }
    }
  }

  // "/force" anywhere in commandLine_ keeps DISABLE_UPDATE from taking effect.
  if (directive("DISABLE_UPDATE") && commandLine_.find("/force") == std::string::npos) {
    f_.updateDisabled = true;
  }
  f_.launchArgument += " /auth_ip:" + directive("AUTH_IP").value_or(kDefaultServerAddress);
  f_.launchArgument += " /auth_port:" + directive("AUTH_PORT").value_or(kDefaultAuthPort);
  replace("LAUNCH_BUTTON_DECO", f_.launchButton);
  replace("CONFIG_BUTTON_DECO", f_.configButton);
  replace("CHECK_BUTTON_DECO", f_.checkButton);
  replace("REPACKING_BUTTON_DECO", f_.repackingButton);
  replace("EXIT_CONFIRM_MESSAGE", f_.exitConfirmMessage);
  replace("UPDATE_COMPLETE_MESSAGE", f_.updateCompleteMessage);
  replace("ALREADY_UPDATE_MESSAGE", f_.alreadyUpdatedMessage);
  replace("LAUNCHER_UPDATE_MESSAGE", f_.launcherUpdateMessage);
  replace("EXECUTE_FILENAME", f_.executeFileName);
  replace("IS_RUN_CHECKING_MESSAGE", f_.recoveryQuestion);
  replace("CANNOT_WORK_MESSAGE", f_.busyMessage);
  replace("IS_RUN_REPACKING_MESSAGE", f_.repackingQuestion);
  replace("FILENAME_DECO", f_.downloadFormat);
  replace("CHECK_FILENAME_DECO", f_.checkFormat);
  replace("REPACKING_FILENAME_DECO", f_.repackFormat);
  replace("UPDATE_STATUS_DECO", f_.statusFormat);
  replace("PROGRESS_BAR_DECO", f_.progressBarFormat);
  replace("CONTINUE_DECO", f_.continueLink);
  replace("UPDATE_INFO_DECO", f_.updateInfoText);
  replace("CHECKING_DECO", f_.checkingInfoText);
  // The update server is reset on every binding: a page without UPDATE_SERVER gets
  // kDefaultServerAddress, not the previous page's server.
  f_.updateServer = directive("UPDATE_SERVER").value_or(kDefaultServerAddress);
  if (auto value = directive("MOVE_BOX_RECT")) {
    int32_t box[4] = {f_.moveBox.left, f_.moveBox.top, f_.moveBox.right, f_.moveBox.bottom};
    // A partial read keeps the current values for the corners not given.
    if (ScanCommaInts(*value, 4, box) > 0) {
      f_.moveBox = WindowBox{box[0], box[1], box[2], box[3]};
      host_->SetMoveBox(f_.moveBox);
    }
  }
  if (auto value = directive("PROGRESS2_WIDTH")) ScanCommaInts(*value, 1, &f_.progress2Width);
  replace("WINDOWMODECHK_DECO", f_.windowModeChkButton);
  replace("WINDOWMODEOFF_DECO", f_.windowModeOffButton);
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "ERROR_MESSAGE_%02d", i);
    // ERROR_MESSAGE_01 to ERROR_MESSAGE_10 fill ErrorTexts[1] to [10]; slot 0 is not touched.
    replace(name, ErrorTexts[static_cast<size_t>(i)]);
  }
  if (auto value = directive("CHECK_PID")) {
    int32_t number = 0;
    std::string target;
    // A value without a second piece leaves the check settings as they were; "1234,name" sets
    // number 1234 and target "name".
    if (SplitNumberAndRest(*value, number, target)) {
      f_.checkPid = true;
      f_.checkPidNumber = number;
      f_.checkPidTarget = target;
    }
  }
  if (auto value = directive("AUTO_REPACKING")) {
    int32_t megabytes = 0;
    std::string days;
    if (SplitNumberAndRest(*value, megabytes, days)) {
      f_.repackingMinMB = megabytes;
      // The days piece also reads as a decimal prefix, so "500, 7 days" gives 500 MB and 7.
      f_.repackingRequestionDays = config::ParseIntPrefix(days);
    }
  }
  if (auto value = directive("CHECKING_MAX_FAILED_FILE_COUNT")) {
    patch::RunOptions options = scanner_->options();
    options.RaiseMaxFailedCount(config::ParseIntPrefix(*value));
    scanner_->SetOptions(options);
  }

  ApplyWindowMode(f_.windowMode);
  // One reading of the scanner for the whole binding: a run may change it meanwhile.
  const UpdateScanner::ScannerState state = scanner_->GetProgress().state;
  // A failed run's error text is shown again on the freshly bound page.
  if (state == UpdateScanner::STATE_ERROR) Set("ERROR_MESSAGE", errorText_);

  // The automatic query uses UPDATE_PORT from this source, falling back to kPageDefaultPort when
  // it is absent or reads as 0.
  if (!f_.updateServer.empty() && state == UpdateScanner::STATE_IDLE && !f_.updateDisabled) {
    const int32_t port = PagePortOrDefault(directive("UPDATE_PORT"));
    Set("START_BUTTON", "");
    WireScanner();
    scanner_->StartQueryPatchInfo(Target(port));
  }
  // After a completed pass the start button is cleared and the other command buttons get their
  // decorations.
  if (state == UpdateScanner::STATE_COMPLETED) {
    Set("START_BUTTON", "");
    Set("CONFIG_BUTTON", f_.configButton);
    Set("CHECK_BUTTON", f_.checkButton);
    Set("REPACKING_BUTTON", f_.repackingButton);
    Set("LAUNCH_BUTTON", f_.launchButton);
  }
  Set("upsv_info", f_.updateServer);
  Set("argu_info", f_.launchArgument);
  ShowVersions();
}

// Reads the stored page source rather than a source passed in; the posted-form start uses it.
int32_t LauncherController::PagePort() const {
  return PagePortOrDefault(ReadPageDirective(pageSource_, "UPDATE_PORT"));
}

}  // namespace app

// The controller's fields: the built-in texts and HTML snippets it writes into the page, and the
// values the page and the settings change. Each member's initialiser is its value at
// construction; the page directive that may replace it is named beside it. Formats ("format")
// go through the safe formatter (config/format.h); in them "%%" stands for one percent sign.
#pragma once

#include <cstdint>
#include <string>

#include "app/browser_host.h"

namespace app {

struct ControllerFields {
  std::string launcherFileName;  // the launcher's own executable, without folder
  bool pageChanged = true;

  std::string configButton =  // CONFIG_BUTTON_DECO
      "<form action='action://CONFIG/'><input class='CONFIG_BUTTON' name='config' type=submit "
      "value='Config'></form>";
  std::string checkButton =  // CHECK_BUTTON_DECO
      "<form action='action://CHECK/'><input class='CHECK_BUTTON' name='check' type=submit "
      "value='Check'></form>";
  std::string repackingButton =  // REPACKING_BUTTON_DECO
      "<form action='action://REPACKING/'><input class='REPACKING_BUTTON' name='check' type=submit "
      "value='Repacking'></form>";
  std::string launchButton =  // LAUNCH_BUTTON_DECO
      "<form action='action://LAUNCH/'><input class='LAUNCH_BUTTON' name='launch' type=submit "
      "value='Launch'></form>";
  std::string downloadFormat =  // FILENAME_DECO: name, size, unit, item number, item count
      "<table width=100%%><td><center>Downloading : <font size=-3 face='Small Fonts' "
      "style='font-size:8px;'>%s</font> (%d%s)</center></td></table>";
  std::string checkFormat =  // CHECK_FILENAME_DECO
      "<table width=100%%><td><center>Checking : <font size=-3 face='Small Fonts' "
      "style='font-size:8px;'>%s</font></center></td></table>";
  std::string repackFormat =  // REPACKING_FILENAME_DECO
      "<table width=100%%><td><center>Repacking : <font size=-3 face='Small Fonts' "
      "style='font-size:8px;'>%s</font></center></td></table>";
  std::string statusFormat =  // UPDATE_STATUS_DECO
      "<table width=100%%><td><center>(%d/%d)</center></td></table>";
  std::string progressBarFormat;                // PROGRESS_BAR_DECO; chosen by every page binding
  std::string executeFileName = "Kestrun.exe";  // EXECUTE_FILENAME
  std::string continueLink = "[<a href='action://CONTINUE/'>Continue</a>] ";  // CONTINUE_DECO
  std::string updateInfoText = "Receiving updated information...";            // UPDATE_INFO_DECO
  std::string checkingInfoText = "Receiving checking information...";         // CHECKING_DECO
  std::string windowModeChkButton =                                           // WINDOWMODECHK_DECO
      "<a href=\"action://WINDOWMODECHK/\"><img src=\"img/btn_window.gif\" width=51 height=22></a>";
  std::string windowModeOffButton =  // WINDOWMODEOFF_DECO
      "<a href=\"action://WINDOWMODEOFF/\"><img src=\"img/btn_window_check.gif\" width=51 "
      "height=22></a>";
  bool updateDisabled = false;
  std::string launchArgument;
  std::string exitConfirmMessage =
      "Are you sure to quit Virelda Launcher?";  // EXIT_CONFIRM_MESSAGE
  std::string launcherUpdateMessage =
      "Launcher upated. restart please.";                 // LAUNCHER_UPDATE_MESSAGE
  std::string updateCompleteMessage = "Update Complete";  // UPDATE_COMPLETE_MESSAGE
  std::string alreadyUpdatedMessage = "Already Updated";  // ALREADY_UPDATE_MESSAGE
  std::string recoveryQuestion =                          // IS_RUN_CHECKING_MESSAGE
      "The recovery process will be last more than 30 minutes depending on the PC performance. "
      "Will you continue?";
  std::string busyMessage =  // CANNOT_WORK_MESSAGE
      "Other process is running. Please try again after finishing the process.";
  std::string repackingQuestion =  // IS_RUN_REPACKING_MESSAGE: free MB, data MB
      "Optimizing the packing files will save %dMB of hard disk storage. This process needs about "
      "%dMB of additional storage space, and may last more than 30 minutes depending on the PC "
      "performance. Will you continue?";
  std::string appName;    // setting app_name
  std::string startPage;  // resolved at construction
  std::string updateServer;
  bool confirmOnExit = false;
  bool windowMode = false;
  bool singleProgressBar = false;
  bool checkPid = false;
  int32_t checkPidNumber = 0;
  std::string checkPidTarget;
  int32_t checkingAble = 0;
  int32_t checkingQuestionDays = 0;
  int32_t repackingMinMB = 0;
  int32_t repackingRequestionDays = 0;

  WindowBox moveBox;           // MOVE_BOX_RECT
  int32_t progress2Width = 0;  // PROGRESS2_WIDTH: body width of the image bar at 100 percent
};

// The two bar layouts SINGLE_PROGRESSBAR chooses between.
inline constexpr const char* kImageBarFormat =
    "<img src=\"img/progress_head.gif\" width=7 height=15><img src=\"img/progress_body.gif\" "
    "width=%d height=15><img src=\"img/progress_tail.gif\" width=7 height=15>";
inline constexpr const char* kTableBarFormat =
    "<table cellpadding=1 cellspacing=0 class='PROGRESS_BAR'><td class='PROGRESS_BAR_BORDER' "
    "width=100%% height=100%%><table cellpadding=0 cellspacing=0 width=100%% height=100%%><td "
    "width=%d%% class='PROGRESS_BAR_PRIMARY'></td><td width=%d%% "
    "class='PROGRESS_BAR_SECONDARY'></td></table></td></table>";

// The patch and authentication server of a page that names none.
inline constexpr const char* kDefaultServerAddress = "127.0.0.1";
inline constexpr const char* kDefaultAuthPort = "7364";
// The start page when no setting names one.
inline constexpr const char* kDefaultStartPage = "http://127.0.0.1/launcher/launcher.html";

}  // namespace app

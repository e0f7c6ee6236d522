/*
 * Holds the window size and the error-text table, keeping their starting values in one place so
 * ResetLauncherGlobals can restore them.
 */
#include "app/launcher_globals.h"

namespace app {

int32_t LauncherWidth = 800;
int32_t LauncherHeight = 602;
std::array<std::string, kErrorTextCount> ErrorTexts = DefaultErrorTexts();

const std::array<std::string, kErrorTextCount>& DefaultErrorTexts() {
  // Indexed by scanner error code; entry 0, for code 0, is empty.
  static const std::array<std::string, kErrorTextCount> texts = {
      "",
      "Can't connect to update server.",
      "Time out",
      "Connection closed from update server",
      "Updated canceled",
      "Download failed",
      "Extract failed",
      "Invalid compressed file size",
      "Invalid file",
      "Invalid file size",
      "Can't connect to index server",
  };
  return texts;
}

void ResetLauncherGlobals() {
  LauncherWidth = 800;
  LauncherHeight = 602;
  ErrorTexts = DefaultErrorTexts();
}

}  // namespace app

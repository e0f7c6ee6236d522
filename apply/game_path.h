// The game folder: where loose game files, "Resource/" and the launcher's own executable live.
// It comes from the machine-wide setting "GamePath" (the installer writes it); without one the
// game folder is the working directory, "./".
//
// Contract: GamePath/SetGamePath are thread-safe; the controller sets the path once at start-up
// and the worker runs read it. JoinGamePath never yields an absolute path from an empty folder.
#pragma once

#include <cstddef>
#include <string>

#include "platform/machine_settings.h"

namespace apply {

inline constexpr size_t kGamePathBufferSize = 260;

// Reads "GamePath" into buffer (kGamePathBufferSize bytes, zero-terminated). A missing file or
// value, or one of kGamePathBufferSize bytes or more, fills the buffer with zeros and answers
// false.
bool ReadGamePath(char* buffer, const std::string& settingsFile = platform::kMachineSettingsFile);

// ReadGamePath with backslashes turned into "/"; "./" when there is no usable value.
std::string LoadGamePath(const std::string& settingsFile = platform::kMachineSettingsFile);

std::string GamePath();
void SetGamePath(const std::string& path);

// folder + "/" (unless folder already ends with one) + rest; an empty folder counts as "./".
std::string JoinGamePath(const std::string& folder, const std::string& rest);

}  // namespace apply

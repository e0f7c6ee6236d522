// The machine-wide settings file that stands in for the registry key of the game: lines of
// "Name=Value" (names compare without case, "#" starts a comment). Read by every user, written by
// the installer. The path parameter exists for tests; production uses kMachineSettingsFile.
#pragma once

#include <optional>
#include <string>

namespace platform {

inline constexpr const char* kMachineSettingsFile = "/etc/thornwix/virelda.conf";

std::optional<std::string> ReadMachineSetting(const std::string& name,
                                              const std::string& file = kMachineSettingsFile);
bool WriteMachineSetting(const std::string& name, const std::string& value,
                         const std::string& file = kMachineSettingsFile);

}  // namespace platform

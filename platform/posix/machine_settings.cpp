/*
 * Machine settings are values in a settings file; both calls forward unchanged to the generic
 * settings-file helpers.
 */
#include "platform/machine_settings.h"

#include "platform/os.h"

namespace platform {

std::optional<std::string> ReadMachineSetting(const std::string& name, const std::string& file) {
  return ReadSettingsFileValue(name, file);
}

bool WriteMachineSetting(const std::string& name, const std::string& value,
                         const std::string& file) {
  return WriteSettingsFileValue(name, value, file);
}

}  // namespace platform

// The machine settings are the game's registry key, HKEY_LOCAL_MACHINE\SOFTWARE\Thornwix\Virelda,
// in its 32-bit view (where the game's own installer writes). A named file (tests) is read as
// on every other system.
#include "platform/machine_settings.h"

#include <windows.h>

#include "platform/os.h"
#include "platform/windows/wide_text.h"

namespace platform {

namespace {

constexpr const wchar_t* kKey = L"SOFTWARE\\Thornwix\\Virelda";
constexpr REGSAM kView = KEY_WOW64_32KEY;

bool IsRegistry(const std::string& file) { return file == kMachineSettingsFile; }

}  // namespace

std::optional<std::string> ReadMachineSetting(const std::string& name, const std::string& file) {
  if (!IsRegistry(file)) return ReadSettingsFileValue(name, file);
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE | kView, &key) != ERROR_SUCCESS)
    return std::nullopt;
  const std::wstring value = win::Wide(name);
  DWORD type = 0;
  DWORD bytes = 0;
  std::optional<std::string> result;
  // Bounded: a setting is a path or a word, never more than a few KiB.
  if (::RegQueryValueExW(key, value.c_str(), nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes <= 65536) {
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                           &got) == ERROR_SUCCESS) {
      text.resize(got / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      result = win::Narrow(text);
    }
  }
  ::RegCloseKey(key);
  return result;
}

bool WriteMachineSetting(const std::string& name, const std::string& value,
                         const std::string& file) {
  if (!IsRegistry(file)) return WriteSettingsFileValue(name, value, file);
  HKEY key = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | kView,
                                 nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  const std::wstring text = win::Wide(value);
  rc = ::RegSetValueExW(key, win::Wide(name).c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) ::SetLastError(static_cast<DWORD>(rc));
  return rc == ERROR_SUCCESS;
}

}  // namespace platform

// The game folder on Windows comes from the registry value the game's installer writes:
// HKEY_LOCAL_MACHINE\SOFTWARE\Thornwix\Virelda, "GamePath", in the 32-bit view of a 32-bit
// installer. The value is written here as such an installer writes it, not through the
// launcher's own code.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "apply/game_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32

constexpr const wchar_t* kParentKey = L"SOFTWARE\\Thornwix";
constexpr const wchar_t* kGameKey = L"SOFTWARE\\Thornwix\\Virelda";
constexpr REGSAM kView = KEY_WOW64_32KEY;

bool KeyExists(const wchar_t* path) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | kView, &key) != ERROR_SUCCESS)
    return false;
  ::RegCloseKey(key);
  return true;
}

std::optional<std::wstring> ReadValue() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kGameKey, 0, KEY_QUERY_VALUE | kView, &key) !=
      ERROR_SUCCESS)
    return std::nullopt;
  wchar_t text[1024] = {};
  DWORD type = 0;
  DWORD bytes = sizeof text - sizeof(wchar_t);
  const LSTATUS rc =
      ::RegQueryValueExW(key, L"GamePath", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::wstring(text);
}

bool WriteValue(const std::wstring& value) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kGameKey, 0, nullptr, 0, KEY_SET_VALUE | kView, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
    return false;
  const LSTATUS rc =
      ::RegSetValueExW(key, L"GamePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

void RemoveValue() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kGameKey, 0, KEY_SET_VALUE | kView, &key) !=
      ERROR_SUCCESS)
    return;
  ::RegDeleteValueW(key, L"GamePath");
  ::RegCloseKey(key);
}

// The key as the test found it comes back at the end: the value, and keys the test made.
class ScopedGameKey {
 public:
  ScopedGameKey()
      : hadParent_(KeyExists(kParentKey)), hadKey_(KeyExists(kGameKey)), value_(ReadValue()) {}
  ~ScopedGameKey() {
    if (value_) {
      WriteValue(*value_);
    } else {
      RemoveValue();
    }
    if (!hadKey_) ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kGameKey, kView, 0);
    if (!hadParent_) ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kParentKey, kView, 0);
  }
  ScopedGameKey(const ScopedGameKey&) = delete;
  ScopedGameKey& operator=(const ScopedGameKey&) = delete;

 private:
  bool hadParent_;
  bool hadKey_;
  std::optional<std::wstring> value_;
};

#endif

TEST(GamePathRegistry, ReadsTheInstallersValue) {
#ifndef _WIN32
  GTEST_SKIP() << "the registry is Windows's; elsewhere the setting is a file (GamePathSetting)";
#else
  ScopedGameKey restore;
  RemoveValue();
  EXPECT_EQ(apply::LoadGamePath(), "./");
  ASSERT_TRUE(WriteValue(L"D:\\Games\\Virelda"));
  char buffer[apply::kGamePathBufferSize];
  EXPECT_TRUE(apply::ReadGamePath(buffer));
  EXPECT_EQ(std::string(buffer), "D:\\Games\\Virelda");
  EXPECT_EQ(apply::LoadGamePath(), "D:/Games/Virelda");
  // A value that does not fit the launcher's buffer is no game folder.
  ASSERT_TRUE(WriteValue(L"D:\\" + std::wstring(apply::kGamePathBufferSize, L'x')));
  EXPECT_EQ(apply::LoadGamePath(), "./");
#endif
}

}  // namespace

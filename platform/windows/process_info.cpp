/*
 * Answers questions about the running process through Win32: its executable's path, raw command
 * line, current folder, attached debugger and token elevation. Wide system strings are converted
 * to narrow text, and a failed query answers an empty string or false.
 */
#include "platform/process_info.h"

#include <windows.h>

#include "platform/os.h"
#include "platform/windows/wide_text.h"

namespace platform {

std::string ModulePath() {
  // Long paths: grow the buffer until the name fits (bounded by the system's 32767 characters).
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::wstring buffer(size, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return {};
    // A name that was cut off fills the whole buffer, so only n below size proves the name is
    // complete. For example, 260 is retried as 520.
    if (n < size) {
      buffer.resize(n);
      return win::NarrowPath(buffer);
    }
  }
  return {};
}

std::string SystemCommandLine() { return win::Narrow(::GetCommandLineW()); }

std::string CurrentDirectory() {
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring buffer(size, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(size, buffer.data());
  if (n == 0 || n >= size) return {};
  buffer.resize(n);
  return win::NarrowPath(buffer);
}

bool IsDebuggerAttached() { return ::IsDebuggerPresent() != FALSE; }

bool RunsWithHighestRights() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated =
      ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
      elevation.TokenIsElevated != 0;
  ::CloseHandle(token);
  return elevated;
}

void DebuggerOutput(const std::string& text) {
  if (!IsDebuggerAttached()) return;
  ::OutputDebugStringW(win::Wide(text).c_str());
}

}  // namespace platform

/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls. Each conversion first
 * asks for the output length and then fills a buffer of that size. The path variants wrap these:
 * going wide, an empty path becomes "." and "/" becomes "\"; coming back, "\" becomes "/".
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

namespace platform::win {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A zero or negative length means the call failed, so the answer is an empty string, the same as
  // for empty input.
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::wstring WidePath(const std::string& path) {
  std::wstring out = Wide(path.empty() ? std::string(".") : path);
  for (wchar_t& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string NarrowPath(const std::wstring& path) {
  std::string out = Narrow(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace platform::win

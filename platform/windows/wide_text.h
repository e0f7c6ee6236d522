// UTF-8 <-> UTF-16 at the edge of the Win32 calls of this folder. Internal to platform/windows/.
#pragma once

#include <string>

namespace platform::win {

// UTF-16 of a UTF-8 text (invalid sequences become U+FFFD).
std::wstring Wide(const std::string& text);
// A path for the wide-char API: UTF-16 with "\" separators ("" is the current folder).
std::wstring WidePath(const std::string& path);
// UTF-8 of a UTF-16 text.
std::string Narrow(const std::wstring& text);
// A path the system answered, as the launcher writes paths: UTF-8 with "/" separators.
std::string NarrowPath(const std::wstring& path);

}  // namespace platform::win

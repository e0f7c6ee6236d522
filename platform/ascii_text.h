// Small ASCII text helpers shared by the platform's file formats.
#pragma once

#include <string>

namespace platform {

// Without leading and trailing blanks, tabs and line ends.
std::string TrimBlanks(const std::string& text);
// Equal when compared without ASCII letter case.
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace platform

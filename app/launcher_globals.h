// Process-wide values of the launcher controller that the settings sources and the page set.
//
// Written on the user-interface thread only (start-up and page binding); read there and by the
// status display. Texts are UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace app {

// Window size in pixels.
extern int32_t LauncherWidth;   // 800 until a source changes it
extern int32_t LauncherHeight;  // 602 until a source changes it

// Message per scanner error code 0 to 10; entries 1 to 10 can be replaced.
inline constexpr size_t kErrorTextCount = 11;
extern std::array<std::string, kErrorTextCount> ErrorTexts;

// The built-in texts (what ErrorTexts holds before anything replaces them).
const std::array<std::string, kErrorTextCount>& DefaultErrorTexts();
// Puts the initial values back (start-up, and tests).
void ResetLauncherGlobals();

}  // namespace app

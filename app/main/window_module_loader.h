// Finding and loading the window face for the launcher program, which does not link Qt: the
// window module is loaded only when a window is to open, so a terminal run (--headless, or no
// display) maps no Qt library at all.
//
// Where the module is looked for, in order (`program` is the running executable's path):
//   <program's folder>/virelda-launcher-window.so            a game folder holding the launcher
//   <program's folder>/../lib/virelda-launcher/virelda-launcher-window.so   an installed package
// Main thread; once per process.
#pragma once

#include <string>
#include <vector>

#include "app/qt/window_face.h"

namespace app::launcher {

// Named by the build (the top-level CMakeLists.txt), which also installs the module where
// platform::CompanionFileCandidates looks.
inline constexpr char kWindowModuleFile[] = VIRELDA_WINDOW_MODULE_FILE;

// True when a display is there to open a window on (a Wayland display, or an X display whose
// local socket exists; remote X displays are taken on trust).
bool DisplayAvailable();

std::vector<std::string> WindowModuleCandidates(const std::string& program);

// The entry of the first candidate that is there, loads, and was built against the interface
// digest `digest`; null when none, with `why` saying what was found wrong (or that none is there).
const app::qt::WindowModuleEntry* LoadWindowModule(const std::string& program,
                                                   const std::string& digest, std::string& why);

}  // namespace app::launcher

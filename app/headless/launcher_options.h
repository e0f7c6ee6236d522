// The launcher program's own options, and the choice of its face.
//
//   virelda-launcher [--headless] [--yes|--no] [--action NAME]... [launcher arguments]
//
// Launcher arguments ("/key:value" switches and anything else not starting with "--") are left
// to the settings import, which reads the whole command line. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app::headless {

inline constexpr int kUsageExitCode = 64;

struct LauncherOptions {
  bool headless = false;
  bool help = false;
  std::optional<bool> answer;
  std::vector<std::string> actions;
};

// False with `error` set for a usage error (unknown "--" option, --action without a name,
// both --yes and --no).
bool ParseLauncherOptions(const std::vector<std::string>& args, LauncherOptions& options,
                          std::string& error);

enum class Face { Window, Terminal };
// The face to run: the window when one is built in and --headless was not given. `notice` says
// why the terminal face runs instead of a window (empty when nothing needs saying).
Face ChooseFace(const LauncherOptions& options, bool windowFaceBuilt, std::string& notice);

const char* LauncherUsage();

}  // namespace app::headless

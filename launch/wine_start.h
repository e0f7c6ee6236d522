// Windows game clients on Linux: started through Wine, by a small Windows program (the bridge,
// virelda-wine-bridge.exe) that speaks the client's event handshake and hands the signal on as one
// byte on its standard output (docs/game-client-handshake.md).
//
// Settings (the process-wide store or the request's): `game.wine`, the Wine to use (a name looked
// up on PATH, or a path), and `game.wine_prefix`, the Wine prefix (WINEPREFIX; empty: Wine's own
// default). Without `game.wine`: "wine", then "wine64" on PATH, then the loaders of Debian's
// packages (/usr/lib/wine/wine64, /usr/lib/wine/wine); a program that is a shell script is taken
// only when no other is there, because a shell may drop the environment variables whose names
// hold a dot, such as the client's own "kestrun.exe_RUNNER". The bridge is looked for where the
// launcher's other installed files are (platform::CompanionFileCandidates). Thread-safe as the
// settings store is; never throws.
#pragma once

#include <string>

namespace config {
class SettingsTree;
}

namespace launch {

inline constexpr char kWineKey[] = "game.wine";
inline constexpr char kWinePrefixKey[] = "game.wine_prefix";
inline constexpr char kWineBridgeFile[] = "virelda-wine-bridge.exe";
inline constexpr char kWineBridge32File[] = "virelda-wine-bridge32.exe";

// True when `path` is a Windows program (a PE image: "MZ" and a PE header), which this system
// cannot run itself. A file that cannot be read is not one.
bool IsWindowsProgram(const std::string& path);

// The Wine program to use, found as the settings say; empty when there is none.
std::string FindWine(config::SettingsTree& settings);

struct WineStart {
  std::string wine;         // the Wine program found ("" when none)
  std::string bridge;       // the bridge found ("" when none)
  std::string prefix;       // WINEPREFIX to set; empty: leave the environment as it is
  std::string commandLine;  // the command line that starts the bridge under Wine
};

// Finds Wine and the bridge and makes the command line that has the bridge start
// `clientCommandLine` (as the launcher would start it itself) with the handshake variables of
// `variableBase`, waiting `waitMs` for the signal. False when Wine or the bridge is missing; then
// `out` says which was found.
bool PrepareWineStart(config::SettingsTree& settings, const std::string& launcherPath,
                      const std::string& variableBase, const std::string& clientCommandLine,
                      int waitMs, WineStart& out);

// The sentence the player is told when Wine is missing.
std::string WineMissingSentence(const std::string& client);

}  // namespace launch

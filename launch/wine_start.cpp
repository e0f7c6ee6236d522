/*
 * Decides whether a client is a Windows program and, for one, finds Wine and the bridge and builds
 * the command line that runs the bridge under Wine. IsWindowsProgram reads the file's PE layout.
 * FindWine prefers the configured name, else the first candidate on PATH that is not a script.
 * PrepareWineStart fills a WineStart from FindWine and the bridge search, and its empty fields
 * tell the caller which one was missing.
 */
#include "launch/wine_start.h"

#include "config/settings_tree.h"
#include "launch/pe_image.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_info.h"

namespace launch {

bool IsWindowsProgram(const std::string& path) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read)) return false;
  PeSignatureLayout layout;
  const PeLayoutResult result = ReadPeSignatureLayout(file, layout);
  // A PE image whose certificate table is damaged still counts as a Windows program, since only
  // the layout decides here.
  return result == PeLayoutResult::Ok || result == PeLayoutResult::BadCertificateTable;
}

namespace {

bool IsScript(const std::string& path) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read)) return false;
  char start[2] = {};
  return file.Read(start, 2) == 2 && start[0] == '#' && start[1] == '!';
}

}  // namespace

std::string FindWine(config::SettingsTree& settings) {
  const std::string named = settings.GetString(kWineKey, "");
  // A configured name is looked up alone, with no fall-back to the built-in candidates; an empty
  // result means not found.
  if (!named.empty()) return platform::FindProgramOnPath(named);
  std::string script;
  for (const char* candidate : {"wine", "wine64", "/usr/lib/wine/wine64", "/usr/lib/wine/wine"}) {
    const std::string found = platform::FindProgramOnPath(candidate);
    if (found.empty()) continue;
    if (!IsScript(found)) return found;
    // The first script found is kept and returned only when no candidate is a binary.
    if (script.empty()) script = found;
  }
  return script;
}

bool PrepareWineStart(config::SettingsTree& settings, const std::string& launcherPath,
                      const std::string& variableBase, const std::string& clientCommandLine,
                      int waitMs, WineStart& out) {
  // Reset first so fields left from an earlier use cannot pass as found.
  out = WineStart{};
  out.wine = FindWine(settings);
  out.prefix = settings.GetString(kWinePrefixKey, "");
  // The first bridge name is tried in every candidate place before the second one.
  for (const char* file : {kWineBridgeFile, kWineBridge32File}) {
    for (const std::string& path : platform::CompanionFileCandidates(launcherPath, file)) {
      if (platform::FileExists(path)) {
        out.bridge = path;
        break;
      }
    }
    if (!out.bridge.empty()) break;
  }
  if (out.wine.empty() || out.bridge.empty()) return false;
  out.commandLine = platform::QuoteCommandLineArgument(out.wine) + " " +
                    platform::QuoteCommandLineArgument(out.bridge) + " " +
                    std::to_string(waitMs < 0 ? 0 : waitMs) + " " +
                    platform::QuoteCommandLineArgument(variableBase) + " " +
                    platform::QuoteCommandLineArgument(launcherPath) + " " +
                    platform::QuoteCommandLineArgument(clientCommandLine);
  return true;
}

std::string WineMissingSentence(const std::string& client) {
  return "The game client " + client +
         " is a Windows program. Starting it needs Wine, which was not found. Install Wine (on "
         "Debian and Ubuntu: sudo apt install wine), or name the Wine program in the setting " +
         kWineKey + ".";
}

}  // namespace launch

/*
 * Checks whether a display can take a window and loads the window module: each candidate path from
 * the companion-file lookup is tried in order, and the first one that loads must export the entry
 * symbol and carry the launcher's interface digest.
 */
#include "app/main/window_module_loader.h"

#include "platform/files.h"
#include "platform/loadable_module.h"
#include "platform/process.h"
#include "platform/process_info.h"

namespace app::launcher {

bool DisplayAvailable() {
  std::string wayland;
  if (platform::GetEnvironmentVariable("WAYLAND_DISPLAY", wayland) && !wayland.empty()) return true;
  std::string display;
  if (!platform::GetEnvironmentVariable("DISPLAY", display) || display.empty()) return false;
  // ":N" or ":N.S" is a local X server listening on /tmp/.X11-unix/XN.
  if (display[0] == ':') {
    // find('.') is npos when there is no screen part, and npos - 1 as a length takes the rest:
    // ":0" gives "0", ":1.0" gives "1".
    const std::string number = display.substr(1, display.find('.') - 1);
    return !number.empty() && platform::FileExists("/tmp/.X11-unix/X" + number);
  }
  return true;
}

std::vector<std::string> WindowModuleCandidates(const std::string& program) {
  return platform::CompanionFileCandidates(program, kWindowModuleFile);
}

const app::qt::WindowModuleEntry* LoadWindowModule(const std::string& program,
                                                   const std::string& digest, std::string& why) {
  why.clear();
  for (const std::string& path : WindowModuleCandidates(program)) {
    void* handle = nullptr;
    const platform::Status loaded = platform::LoadModule(path, handle);
    // Only a missing file moves on to the next candidate; a file that is there but fails to load
    // ends the search with its reason.
    if (loaded.kind() == platform::StatusKind::NotFound) continue;
    if (!loaded.ok()) {
      why = path + ": " + loaded.context();
      return nullptr;
    }
    void* address = nullptr;
    const platform::Status found =
        platform::FindModuleSymbol(handle, app::qt::kWindowModuleEntryName, address);
    if (!found.ok()) {
      why = path + ": not a window module (" + found.context() + ")";
      return nullptr;
    }
    const auto* entry = static_cast<const app::qt::WindowModuleEntry*>(address);
    // A module whose entry carries no digest is refused the same way as one with a different
    // digest.
    if (entry->interfaceDigest == nullptr || digest != entry->interfaceDigest) {
      why = path + ": built for another version of the launcher (interface " +
            (entry->interfaceDigest ? entry->interfaceDigest : "none") + ", this launcher " +
            digest + ")";
      return nullptr;
    }
    return entry;
  }
  why = std::string("the window module ") + kWindowModuleFile + " is not installed";
  return nullptr;
}

}  // namespace app::launcher

// Which programs the start page may have the launcher start. The page names them (the client by
// EXECUTE_FILENAME or a posted exe_name, the targets of CHECK_PID and MANUAL_UPDATE); a page
// served without https or from a host the operator does not control could name any program.
//
// Without `update.public_key` every name is allowed, as it always was. With keys, a program must
// be a plain name (no folder, no drive, not "." or "..") of a loose file of the game folder that
// the signed release lists: one of the manifests the download runs kept in the game folder
// (patch::KeptManifestPath), whose signature verifies with a configured key (its expiry does not
// matter: an installation must still start after its manifest expired). A target that opens a
// web page (an http or https URL) is no program and stays allowed.
//
// What a caller may rely on: reads files of the current directory (the game folder) and the
// settings only; nothing is shown or logged here; never throws.
#pragma once

#include <string>
#include <vector>

namespace config {
class SettingsTree;
}

namespace launch {

struct PageProgramCheck {
  // The application name: the kept manifests of it and of its "_TOOLS" and "_LOCAL" forms count.
  std::string appName;
  config::SettingsTree* settings = nullptr;  // nullptr: SettingsTree::Instance()
};

// True when the program `name` may be started; false with the reason for the player otherwise.
bool PageProgramAllowed(const PageProgramCheck& check, const std::string& name,
                        std::string& reason);
// As PageProgramAllowed, but an http or https URL (a page to open) is allowed as well.
bool PageTargetAllowed(const PageProgramCheck& check, const std::string& target,
                       std::string& reason);

}  // namespace launch

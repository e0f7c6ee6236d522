/*
 * Maps a received name to the InstallPlace that both the applier and the check use. The decoded
 * plain name is first compared with the launcher's file name without letter case, and that match
 * wins over the kind read from the name. Otherwise that kind picks the paths and flags.
 */
#include "apply/install_place.h"

#include "apply/game_path.h"
#include "platform/ascii_text.h"
#include "storage/native_files.h"

namespace apply {

std::string ResourceFolder(const std::string& gamePath) {
  return JoinGamePath(gamePath, "Resource/");
}

InstallPlace LocateInstalledFile(const std::string& received, const std::string& launcherFileName,
                                 const std::string& gamePath) {
  const storage::ReceivedName read = storage::ReadReceivedName(received);
  InstallPlace place;
  place.plainName = read.plainName;
  const std::string& p = place.plainName;
  if (!launcherFileName.empty() && platform::EqualsNoCase(p, launcherFileName)) {
    place.kind = InstallKind::Launcher;
    place.writtenPath = JoinGamePath(gamePath, launcherFileName);
    place.checkedPath = place.writtenPath;
    return place;
  }
  switch (read.kind) {
    case storage::InstallKind::Native:
      place.kind = InstallKind::Native;
      place.writtenPath = JoinGamePath(gamePath, p);
      if (storage::IsHackShieldFile(p)) {
        place.movedInto = storage::kHackShieldFolder;
      } else if (storage::IsMilesFile(p)) {
        place.movedInto = storage::kMilesFolder;
      }
      // For a moved file, checkedPath is relative to the working directory, not the game folder,
      // while writtenPath stays in the game folder.
      place.checkedPath = place.movedInto.empty() ? place.writtenPath : place.movedInto + "/" + p;
      place.presenceOnly = storage::IsPresenceOnlyFile(p);
      return place;
    case storage::InstallKind::Resource:
      place.kind = InstallKind::Resource;
      // The path on disk uses the name as received, not plainName.
      place.writtenPath = ResourceFolder(gamePath) + received;
      place.checkedPath = place.writtenPath;
      break;
    // An archive entry keeps both paths empty.
    case storage::InstallKind::Archive: place.kind = InstallKind::Archive; break;
  }
  // Loose and packed files are checksummed in their scrambled form: plain content as if XOR-ed.
  place.storedScrambled = read.scrambledContent;
  place.summedScrambled = !read.scrambledContent;
  return place;
}

}  // namespace apply

// Where an installed file lives, decided once from the name the patch server sends: the
// applier writes there and the check reads there, so the two can never disagree.
//
//  - the launcher's own executable: <game folder>/<launcher file name>;
//  - native files (storage/native_files.h): <game folder>/<name> as received, then the
//    HackShield-list files into "HackShield/" and the Miles-list files into "Redist/" of the
//    working directory, where they are verified;
//  - loose resources ("mp3", "raw"): <game folder>/Resource/<name as received>;
//  - everything else: an entry of the packed archive, under the name as received.
//
// Contract: pure function of its arguments; thread-safe.
#pragma once

#include <string>

namespace apply {

enum class InstallKind { Launcher, Native, Resource, Archive };

struct InstallPlace {
  InstallKind kind = InstallKind::Archive;
  std::string plainName;      // the received name, decoded when it is a scrambled name
  std::string writtenPath;    // where the bytes are written (empty for an archive entry)
  std::string movedInto;      // the working directory's folder the file moves into, or empty
  std::string checkedPath;    // where the installed file is verified (empty for an archive entry)
  bool presenceOnly = false;  // verified by its presence alone
  bool storedScrambled = false;  // the content is stored scrambled
  bool summedScrambled = false;  // the checksum covers the scrambled form of the stored bytes
};

// `launcherFileName` empty: no name is the launcher's.
InstallPlace LocateInstalledFile(const std::string& received, const std::string& launcherFileName,
                                 const std::string& gamePath);

// <game folder>/Resource/
std::string ResourceFolder(const std::string& gamePath);

}  // namespace apply

// Which files of a release are "native" (installed as loose files in the game folder, never
// packed), which go under "Resource/", the fixed lists of files that move into the "HackShield"
// and "Redist" folders, and how the launcher reads a file name it receives. The launcher applies
// these rules and the release builder (server/) publishes by them: both link this one copy.
//
// Contract: pure functions over names, thread-safe, no exceptions beyond std::bad_alloc. Names
// are compared without ASCII letter case; patterns are platform::MatchesWildcard's.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace storage {

inline constexpr const char* kHackShieldFolder = "HackShield";
inline constexpr const char* kMilesFolder = "Redist";

// Files moved into kHackShieldFolder after they were installed; only their presence is verified.
inline constexpr std::array<const char*, 19> kHackShieldFiles = {
    "EGRNAP.dll",   "EGRNAPX2.dll", "EhSvc.dll",   "psapi.dll",    "v3pro32s.dll",
    "v3warpds.v3d", "v3warpns.v3d", "3N.mhe",      "AhnUpCtl.dll", "AhnUpGS.dll",
    "AspINet.dll",  "Bz32Ex.dll",   "HShield.dat", "HSInst.dll",   "HSUpdate.env",
    "HSUpdate.exe", "mspatcha.dll", "V3Hunt.dll",  "V3InetGS.dll"};

// Sound-system files moved into kMilesFolder and verified there.
inline constexpr std::array<const char*, 8> kMilesFiles = {
    "mssdolby.flt", "mssds3d.flt", "mssdsp.flt", "msseax.flt",
    "msssrs.flt",   "mssmp3.asi",  "mssogg.asi", "mssvoice.asi"};

bool IsHackShieldFile(std::string_view name);
bool IsMilesFile(std::string_view name);
// The names whose check only asks whether the file exists.
bool IsPresenceOnlyFile(std::string_view name);
// Loose files of the game folder: ".exe"/".dll", the two lists, "Virelda*.ini", "GameGuard.des",
// "launchpoint.*", "*_license.txt", "PatchNo.txt". Names shorter than 4 characters never are.
bool IsNativeFile(std::string_view name);
// Plain names with extension "mp3" or "raw": stored as loose files under "Resource/" instead of
// in the archive.
bool IsLooseResourceName(std::string_view plainName);

// Where the launcher installs a file (its own executable aside).
enum class InstallKind {
  Native,    // raw bytes, under the received name, in the game folder
  Resource,  // a compressed block, unpacked to "Resource/" + plain name
  Archive,   // a compressed block, an entry of the packed archive
};

struct ReceivedName {
  InstallKind kind = InstallKind::Archive;
  std::string plainName;          // the received name, decoded when it is a scrambled name
  bool scrambledContent = false;  // the content is stored scrambled (by the plain extension)
};

// How the launcher reads a name received from the patch server: a native name stays as it is;
// a scrambled name of a non-native file is decoded; the plain name then decides.
ReceivedName ReadReceivedName(std::string_view received);

}  // namespace storage

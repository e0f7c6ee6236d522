// Which downloaded files are "native" (installed as loose files in the game folder, never packed),
// which extensions are stored with scrambled content, and the fixed lists of files that move into
// the "HackShield" and "Redist" folders.
//
// Contract: pure functions over names, thread-safe. Names are compared without letter case
// (ASCII); patterns use "*" for any run and "?" for one character and must match the whole name.
#pragma once

#include <array>
#include <string>
#include <string_view>

inline constexpr const char* kHackShieldFolder = "HackShield";
inline constexpr const char* kMilesFolder = "Redist";

// Files moved into kHackShieldFolder after they were installed; only their presence is verified.
inline constexpr std::array<const char*, 19> kHackShieldFiles = {
    "EGRNAP.dll",  "EGRNAPX2.dll", "EhSvc.dll",    "psapi.dll",    "v3pro32s.dll",
    "v3warpds.v3d", "v3warpns.v3d", "3N.mhe",      "AhnUpCtl.dll", "AhnUpGS.dll",
    "AspINet.dll", "Bz32Ex.dll",   "HShield.dat",  "HSInst.dll",   "HSUpdate.env",
    "HSUpdate.exe", "mspatcha.dll", "V3Hunt.dll",  "V3InetGS.dll"};

// Sound-system files moved into kMilesFolder and verified there.
inline constexpr std::array<const char*, 8> kMilesFiles = {
    "mssdolby.flt", "mssds3d.flt", "mssdsp.flt",  "msseax.flt",
    "msssrs.flt",   "mssmp3.asi",  "mssogg.asi",  "mssvoice.asi"};

// Case-insensitive whole-name match with "*" and "?".
bool MatchesPattern(std::string_view pattern, std::string_view name);

bool IsHackShieldFile(std::string_view name);
bool IsMilesFile(std::string_view name);
// The names whose check only asks whether the file exists.
bool IsPresenceOnlyFile(std::string_view name);
// Loose files of the game folder: ".exe"/".dll", the two lists, "Virelda*.ini", "GameGuard.des",
// "launchpoint.*", "*_license.txt", "PatchNo.txt". Names shorter than 4 characters never are.
bool IsNativeFile(std::string_view name);

// The extension of a plain name: the text after the last dot of its last path component; a dot
// in the first position of that component does not count. Empty when there is none.
std::string_view ExtensionOf(std::string_view plainName);
// "mp3", "raw", "dds", "tga", "naf", "nx3", "cob", "nfm", without case.
bool IsScrambledExtension(std::string_view extension);
// "mp3" and "raw": stored as loose files under "Resource/" instead of in the archive.
bool IsLooseResourceExtension(std::string_view extension);

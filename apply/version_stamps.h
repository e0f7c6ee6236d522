// Version stamp files: "data.00A" (game files), "data.00B" (launcher and tools), "data.00C"
// (local set), in the working directory. Each holds exactly 4 bytes, a signed 32-bit
// little-endian version; a missing file reads as 0.
//
// Contract: callable from any thread. Writes replace the stamp through ".new" after the new bytes
// are on the disk, with one rename, then flush the folder; a failed replacement leaves the
// previous stamp in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace apply {

inline constexpr const char* kMainVersionStamp = "data.00A";
inline constexpr const char* kLauncherVersionStamp = "data.00B";
inline constexpr const char* kLocalVersionStamp = "data.00C";

// A negative version writes nothing and answers false. A ".new" file that cannot be created
// answers false without a message; other failures are shown with ReportSystemError (a failed
// flush of the folder after the rename with the folder's path: the new stamp is in place, but
// a power loss may still undo it).
bool WriteVersionStamp(const std::string& path, int32_t version);

// 0 when the file cannot be opened; a file shorter than 4 bytes is reported as a read fault (30)
// and reads as 0.
int32_t ReadVersionStamp(const std::string& path);

// Set when the launcher's own executable starts being replaced during a run; the controller
// reads it after the run (self-restart) and before starting the game. The pending versions
// MainVersion, LauncherVersion and LocalVersion live with the update scanner.
extern std::atomic<bool> LauncherUpdated;

}  // namespace apply

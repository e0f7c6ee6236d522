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

#include "platform/env.h"
#include "platform/status.h"

namespace apply {

inline constexpr const char* kMainVersionStamp = "data.00A";
inline constexpr const char* kLauncherVersionStamp = "data.00B";
inline constexpr const char* kLocalVersionStamp = "data.00C";

// A negative version writes nothing and answers Refused. A write, flush or rename that fails
// answers its reason with the stamp's path (the rename: with the ".new" path); a failed flush of
// the folder after the rename, with the folder's path: the new stamp is in place, but a power
// loss may still undo it. A ".new" file that cannot be created answers its reason too, but
// IsQuietStampFailure tells the caller the player need not hear of it: nothing was touched, and
// the next run writes the stamp again.
platform::Status WriteVersionStamp(platform::Env& env, const std::string& path, int32_t version);
bool IsQuietStampFailure(const platform::Status& failure);

// 0 when the file cannot be opened. A file shorter than 4 bytes reads as 0 and, when `failure`
// is given, sets it to a read fault (30) with the path; a read the system refused, to its reason.
int32_t ReadVersionStamp(platform::Env& env, const std::string& path,
                         platform::Status* failure = nullptr);

// Set when the launcher's own executable starts being replaced during a run; the controller
// reads it after the run (self-restart) and before starting the game. The pending versions
// MainVersion, LauncherVersion and LocalVersion live with the update scanner.
extern std::atomic<bool> LauncherUpdated;

}  // namespace apply

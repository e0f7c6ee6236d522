// Replacing installed files safely: the new content goes to name + ".new" and is flushed to the
// disk; the current file moves to name + ".old"; ".new" takes the name; ".old" is deleted. When
// the last step fails the old file is moved back. Failures are shown with ReportSystemError.
//
// Contract: callable from any thread (the download run); paths are used as given.
#pragma once

#include <string>
#include <string_view>

namespace apply {

// Moves source over destination (destination's previous content is gone). When source does not
// exist, destination is deleted and the answer is false.
bool ReplaceFile(const std::string& destination, const std::string& source);

// Creates path and every missing parent folder. An empty path or an existing folder succeeds.
bool MakeDirectories(const std::string& path);

// Writes data to target through target + ".new" / ".old". The new file gets the permission bits
// (0777) of the file it replaces; without one it is created like any new file. A failed create,
// write or flush reports its reason with the ".new" path (a full disk is ENOSPC; a write that
// took nothing without an errno is the write fault, 29); a failed final rename reports the
// system error with the ".new" path and restores the previous file. The ".old" file stays when
// it cannot be deleted.
bool ReplaceThroughSibling(const std::string& target, std::string_view data);

// Writes data to path directly (create or truncate), flushed to the disk. Reports the failure's
// reason (as ReplaceThroughSibling) with path and deletes the partial file on failure.
bool WriteWholeFile(const std::string& path, std::string_view data);

}  // namespace apply

// Replacing the archive's files by the ".new" set a repacking run wrote, and recovering from a
// swap that a crash interrupted.
//
// The files: "data.000" (index) and "data.001".."data.008"; each may have a ".new" (written by
// repacking) and a ".old" (the previous one, kept until the swap is complete) beside it.
//
// How the swap stays recoverable at every moment:
//  1. Before anything moves, every ".new" file exists (all nine: the writer makes an empty one
//     for a data file without entries) and is on disk, and no ".old" is left over. A current
//     data file may be missing: one that holds no entry and does not exist counts as empty.
//  2. "data.000" -> "data.000.old" is the commit point. From here until step 4 "data.000" is
//     missing while "data.000.old" and "data.000.new" exist: that state means "swap committed".
//  3. For each data file: "data.00N" -> "data.00N.old" (when it exists), then "data.00N.new" ->
//     "data.00N".
//  4. "data.000.new" -> "data.000": the new archive is whole again.
// A crash inside 2..4 is completed by RecoverArchiveFiles (run when the archive is opened): each
// data file that still has its ".new" is swapped, then the new index is put in place. A failure
// reported inside 2..4 is undone by RestoreOldFiles, which walks the same states backwards and
// puts "data.000.old" back last, so a crash while restoring is again a committed swap that the
// next opening completes. Index and data files therefore always come from the same set.
//
// Once the new index is in place every ".old" file is garbage. RemoveOldFiles takes their names
// away at once and leaves freeing their blocks (which on a disk that discards freed blocks waits
// for the device) to a background thread. Whenever "data.000" exists, the next opening removes
// any data file's ".old" that a crash or an ended process left, so none stays behind for good;
// "data.000.old" stays there, being the previous index that every save of the index keeps.
//
// Every call goes through the Env given. Deletions and renames that fail are handed to the
// reporter as the Status of the failing call (its error number and path); the caller decides how
// to show them. RecoverArchiveFiles reports nothing: it answers the first failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/status.h"

namespace storage {

struct ArchiveFiles {
  std::string root;       // ends in "/"
  std::string indexName;  // "data.000"
  std::string baseName;   // "data"

  std::string Index() const;
  std::string Data(int number) const;  // number 1..8
};

using SwapReporter = std::function<void(const platform::Status& failure)>;

// Deletes "data.000.old" and every data file's ".old". A deletion failing for any reason but a
// missing file is reported and answers false (the rest is not tried).
bool CleanupOldFiles(platform::Env& env, const ArchiveFiles& files, const SwapReporter& report);

// Removes the ".old" files after a complete swap; at opening, when "data.000" exists, only the
// data files' ones (OldIndex::Keep leaves "data.000.old", the previous index every save keeps).
// Each name is unlinked before this returns; a file is held open across its unlink, so that the
// unlink only drops the name, and the held descriptors are closed on a background thread, where
// the file system frees the blocks. The space comes back when that thread is done (or when the
// process ends). A deletion failing for any reason but a missing file is reported; the others are
// still tried. False when one failed. Any thread; the background thread throws nothing.
enum class OldIndex { Remove, Keep };
bool RemoveOldFiles(platform::Env& env, const ArchiveFiles& files, const SwapReporter& report,
                    OldIndex oldIndex = OldIndex::Remove);

// Waits until every file handed to the background by RemoveOldFiles has been closed, so that its
// space is free. For a caller that measures or must see the space back; any thread.
void WaitForOldFileRemoval();

// Steps 2..4 above. Every file the swap needs is checked first, in the order the renames would
// use them ("data.000", "data.000.new", then each "data.00N.new"): a missing one is reported
// (ENOENT, its path) and nothing moves. A rename failing later is reported with its source
// path, a failed flush of the folder (before the commit point, after it, after the data files
// and after the index) with the root; the caller then runs RestoreOldFiles.
bool ApplyNewFiles(platform::Env& env, const ArchiveFiles& files, const SwapReporter& report);

// Puts the ".old" files back over whatever the swap had put in place (see above); a data file
// the old set did not have goes back to ".new". Does nothing before the commit point. False when
// something could not be moved back: the ".new" files must then be kept, because the state is
// still a committed swap that the next opening completes.
bool RestoreOldFiles(platform::Env& env, const ArchiveFiles& files);

// Deletes "data.000.new" and every data file's ".new"; failures are ignored.
void DeleteNewFiles(platform::Env& env, const ArchiveFiles& files);

// Run before the index is loaded. With "data.000" present, leftover ".old" files are removed
// (RemoveOldFiles). A committed swap (no "data.000", both "data.000.old" and "data.000.new") is
// completed and its ".old" files removed; with no "data.000" and only "data.000.old", the
// backup becomes the index. A lone "data.000.new" (a first save cut short) is not trusted: the
// archive is empty. Answers the failure when a committed swap cannot be completed, or its folder
// cannot be flushed afterwards: the archive must not be used then, since its index and data
// files would not match (or a power loss could part them again).
platform::Status RecoverArchiveFiles(platform::Env& env, const ArchiveFiles& files);

// The files an opening would read once RecoverArchiveFiles had run, found without changing
// anything, for tools that only read: the index ("data.000", in a committed swap
// "data.000.new", with only the backup left "data.000.old"; empty when there is no archive) and
// the eight data files (in a committed swap each one's ".new" while it still exists).
struct RecoveredPaths {
  std::string index;
  std::vector<std::string> data;  // data[i] is data file i + 1
};
RecoveredPaths PathsAfterRecovery(platform::Env& env, const ArchiveFiles& files);

}  // namespace storage

// Replacing installed files safely: the new content goes to name + ".new" and is flushed to the
// disk, then one rename moves it over the name and the folder is flushed. The rename replaces
// the installed file atomically, so at every moment the name holds either the whole old or the
// whole new content; no ".old" copy is needed for a rollback (a failed rename leaves the old file
// untouched). Failures come back as a platform::Status naming the path the player is told of.
//
// Windows will not rename over a file a program runs from (the launcher's own executable, a
// library the game has loaded) but lets that file be renamed: such a file moves aside to ".old"
// first and the new one takes its name; the ".old" stays until the program ends and the next
// start-up pass deletes it. A file open elsewhere without that sharing is neither replaced nor
// moved: the replace fails and the file stays as it was.
//
// A crash can still leave a ".new" beside its file (the rename never came), and a launcher of an
// earlier version, which moved the file to ".old" before moving ".new" into place, can have left
// the name missing between the two. FinishInterruptedReplaces settles both at start-up.
//
// Contract: callable from any thread (the download run); paths are used as given; every call
// of the system goes through the Env given.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/status.h"

namespace apply {

// Moves source over destination (destination's previous content is gone) and flushes the
// folder. When source does not exist, destination is deleted and the answer is NotFound with
// source. A failed rename answers its reason with source, a failed folder flush with the folder.
platform::Status ReplaceFile(platform::Env& env, const std::string& destination,
                             const std::string& source);

// Creates path and every missing parent folder. An empty path or an existing folder succeeds.
platform::Status MakeDirectories(platform::Env& env, const std::string& path);

// Writes data to target through target + ".new". The new file gets the permission bits (0777)
// of the file it replaces; without one it is created like any new file. A failed create, write
// or flush answers its reason with the ".new" path (a full disk is ENOSPC; a write that took
// nothing without an errno is the write fault, 29); a failed rename answers the system error
// with the ".new" path and leaves the previous file as it was; a failed flush of the folder after
// the rename answers its reason with the folder (the new content is in place but a power loss
// may still undo it). A ".old" that an earlier launcher left beside target is deleted.
platform::Status ReplaceThroughSibling(platform::Env& env, const std::string& target,
                                       std::string_view data);

// ReplaceThroughSibling for content that arrives in pieces: Begin creates target + ".new", Write
// appends to it, Finish flushes it and renames it over target; the failures are those of
// ReplaceThroughSibling. Destroyed without a Finish that succeeded, it deletes the ".new" and
// target keeps its old content.
class SiblingReplace {
 public:
  SiblingReplace(platform::Env& env, std::string target);
  ~SiblingReplace();
  SiblingReplace(const SiblingReplace&) = delete;
  SiblingReplace& operator=(const SiblingReplace&) = delete;

  platform::Status Begin();
  platform::Status Write(const void* data, size_t count);
  platform::Status Finish();

 private:
  platform::Env& env_;
  std::string target_;
  std::string temp_;
  int bits_ = -1;
  platform::File file_;
  bool placed_ = false;
};

// Writes data to path directly (create or truncate), flushed to the disk, and flushes its
// folder. Answers the failure's reason (as ReplaceThroughSibling) and deletes the partial file
// when the file itself failed.
platform::Status WriteWholeFile(platform::Env& env, const std::string& path, std::string_view data);

// Which files a pass settles: the path below the folder it started in ("Resource/a.mp3").
using ReplacedFileFilter = std::function<bool(const std::string& relative)>;

// Settles, for every file of `folder` (and of the folders below it when `recursive`; at most 16
// levels deep, symbolic links to folders not followed) that `replaced` accepts, a replace
// through a sibling that a crash cut short:
//  - "X.new" beside "X": the rename never came; "X.new" is deleted (X keeps its old content);
//  - "X.new" and "X.old" without "X" (an earlier launcher stopped between its two renames; its
//    ".new" was flushed before the first): "X.new" takes the name and "X.old" is deleted;
//  - "X.old" without "X" and without "X.new": "X.old" takes the name back;
//  - "X.old" beside "X": deleted;
//  - "X.new" alone: a first install cut short; deleted.
// The folder is flushed after any change. When a step fails the others are still tried; the
// answer is the first failure.
platform::Status FinishInterruptedReplacesIn(platform::Env& env, const std::string& folder,
                                             bool recursive, const ReplacedFileFilter& replaced);

// The start-up pass over the files the launcher replaces and nothing else: in the game folder
// and below it the native files, the launcher's own file and the files under "Resource/"; in the
// working folder the version stamps; in its HackShield and Redist folders the files that belong
// there. The archive's files are the archive's to settle when it opens. Runs before the archive
// is opened and while no other launcher can work in these folders.
platform::Status FinishInterruptedReplaces(platform::Env& env, const std::string& gamePath,
                                           const std::string& launcherFileName);

}  // namespace apply

// Files that belong to one owner: a lock file held for the life of a process, a file only its
// owner may read, and the listing of a folder tree that a release is built from.
//
// Contract: callable from any thread; nothing throws. A failing call answers false and hands
// back the errno value captured at the call that failed (ErrnoError(0) never stands for a
// failure here).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/system_error.h"

namespace platform {

// An exclusive advisory lock on a file, held until Release or destruction. The descriptor is
// not inherited by child processes.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Creates the file when missing and locks it without waiting. False when it cannot be opened
  // or another holder has it; `busy` tells the second case (the error is then EWOULDBLOCK).
  bool TryLock(const std::string& path, bool& busy, SystemError& error);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates `path`, which must not exist yet, readable and writable by its owner alone, and opens
// it for writing in binary mode. On failure nothing is left under the name.
bool CreateOwnerOnlyFile(const std::string& path, std::FILE*& file, SystemError& error);

struct TreeEntry {
  enum class Kind { File, Folder, Link, Other };
  std::string relativeName;  // from the root, "/" separators
  std::string path;          // the root joined with relativeName
  Kind kind = Kind::Other;
};
// Every entry below `root` (links are listed, not followed). False when `root` is missing
// (ENOENT) or no folder (ENOTDIR), or a part of it cannot be read; `where` names the path that
// failed.
bool ListFolderTree(const std::string& root, std::vector<TreeEntry>& entries, SystemError& error,
                    std::string& where);

}  // namespace platform

// File system access for the whole launcher. Nothing outside platform/ calls the OS file API.
//
// Contract: every function may be called from any thread; none throws. Paths are UTF-8 with "/"
// separators. A failing call returns false (or -1 / an empty result) and captures its reason at
// the moment it fails: LastFileError() answers it on the calling thread, File::LastError() on the
// file object, whatever other calls ran since. A write that moves no byte without setting errno
// is the launcher's write fault (kErrorWriteFault).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_error.h"

namespace platform {

class Env;
enum class EnvCall;

// errno as it is now (for calls outside this header).
int LastError();
// The reason of the calling thread's last failing call of this header (or file_copy.h), kept
// until the next failing call of this thread. ErrnoError(0) before any failure.
SystemError LastFileError();
// Records `error` as the calling thread's last file error; for the file layer's own helpers.
void NoteFileError(SystemError error);

bool FileExists(const std::string& path);  // any kind of entry
bool IsDirectory(const std::string& path);
int64_t FileSize(const std::string& path);  // -1 when missing or not a regular file

// Whole-file helpers. WriteFile creates or truncates; with flushToDisk it also syncs the file.
bool ReadFile(const std::string& path, std::string& out);
bool WriteFile(const std::string& path, std::string_view data, bool flushToDisk = false);

// Renames, replacing an existing target atomically (the target is never missing in between).
bool RenameFile(const std::string& from, const std::string& to);
// Deletes a file; errno is ENOENT when there was none. The name is free when this returns, even
// while the file is still open somewhere; the file's space comes back with its last close.
bool DeleteFile(const std::string& path);
// Whether a deleted file that is still open stays listed in its folder (under a name set aside)
// until its last close: on Windows it does, after an unlink it does not.
bool DeletedOpenFilesStayListed();
// Resets a file to plain, writable attributes before it is replaced or deleted.
bool ClearAttributes(const std::string& path);
// The permission bits (read, write, execute for owner, group, others) of a file; -1 when missing.
int PermissionBits(const std::string& path);
// Sets the permission bits of a file; bits outside 0777 are ignored.
bool SetPermissionBits(const std::string& path, int bits);
// Creates a folder and every missing parent; true when it exists afterwards.
bool CreateDirectories(const std::string& path);
// Removes an empty folder.
bool RemoveDirectory(const std::string& path);
// Flushes a folder's entries (renames, creations, deletions) to the disk. Until it has succeeded
// a power loss may undo them, so a caller that reports a rename as done must first see this
// succeed; a failure answers false with its errno.
bool SyncDirectory(const std::string& path);
// The folder part of a path ("." when it has none).
std::string DirectoryOf(const std::string& path);

// Names (not paths) of the regular files in `folder` whose names match `pattern`, where "*"
// matches any run and "?" one character, compared without ASCII letter case.
// Sorted by name.
std::vector<std::string> ListFiles(const std::string& folder, const std::string& pattern);
// Names of the folders directly inside `folder` (symbolic links not followed), sorted; empty when
// it cannot be read.
std::vector<std::string> ListFolders(const std::string& folder);

// Where a seek offset counts from.
enum class SeekOrigin { Start, Current, End };

// An open file. Move-only; closes on destruction.
class File {
 public:
  enum class Mode {
    Read,          // existing file, read only
    ReadWrite,     // existing file, read and write
    Create,        // create or truncate, read and write
    OpenOrCreate,  // open existing or create empty, read and write
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Open(const std::string& path, Mode mode);
  void Close();
  // Makes later reads, writes, syncs and truncations ask `env` first (Env::Admit, with `path`);
  // Env::Open does this. The Env must outlive the open file.
  void AdmitThrough(Env* env, std::string path) {
    env_ = env;
    path_ = std::move(path);
  }
  // The reason of this file's last failing call (ErrnoError(0) when none failed).
  SystemError LastError() const { return error_; }
  bool IsOpen() const { return fd_ >= 0; }
  // The path it was opened through an Env with (empty otherwise).
  const std::string& AdmittedPath() const { return path_; }
  int Descriptor() const { return fd_; }

  // Read/Write at the current position; they return the byte count moved, -1 on failure.
  // Read returns fewer bytes only at the end of the file; Write writes all or fails (a write
  // the device takes no byte of, without an errno, fails with kErrorWriteFault).
  int64_t Read(void* buffer, size_t count);
  int64_t Write(const void* buffer, size_t count);
  // Positional variants that leave the position alone.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t count) const;
  int64_t WriteAt(uint64_t offset, const void* buffer, size_t count);

  // Returns the new position, -1 on failure.
  int64_t Seek(int64_t offset, SeekOrigin origin);
  int64_t Tell() const;
  int64_t Size() const;
  bool Truncate(uint64_t size);
  // Flushes the file's data to the disk.
  bool Sync();

 private:
  // Captures the failure on the file and the thread; answers `result` for the caller to return.
  template <class T>
  T Failed(SystemError error, T result) const {
    error_ = error;
    NoteFileError(error);
    return result;
  }
  // Answers whether `env_` lets the call go ahead (true when there is none).
  bool Admitted(EnvCall call) const;
  int fd_ = -1;
  mutable SystemError error_;
  Env* env_ = nullptr;
  std::string path_;
};

}  // namespace platform

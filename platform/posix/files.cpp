/*
 * POSIX implementation of the file layer: path queries and changes, folder listing, and the File
 * class over a raw descriptor. Failing calls record errno through NoteFileError, either via
 * FailedWithErrno or via File's Failed. File's reads and writes go through ReadAll and WriteAll,
 * which retry on EINTR and on partial transfers. Each data call must pass Admitted before it
 * touches the descriptor.
 */
#include "platform/files.h"

#include "platform/ascii_text.h"
#include "platform/env.h"
#include "platform/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace platform {

namespace {

// Captures errno (as it is at the failing call) for the thread; answers `result`.
template <class T>
T FailedWithErrno(T result) {
  NoteFileError(ErrnoError(errno));
  return result;
}

}  // namespace

int LastError() { return errno; }

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a missing target reads as absent.
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FailedWithErrno<int64_t>(-1);
  // Folders and other non-regular files are refused with EISDIR.
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return FailedWithErrno<int64_t>(-1);
  }
  return static_cast<int64_t>(st.st_size);
}

bool RenameFile(const std::string& from, const std::string& to) {
  // On failure the right side records errno and answers false; on success it is never evaluated.
  return ::rename(from.c_str(), to.c_str()) == 0 || FailedWithErrno(false);
}

bool DeleteFile(const std::string& path) {
  struct stat st;
  // lstat is used, so a link to a folder is unlinked itself rather than refused; only a real
  // folder gets EISDIR.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return FailedWithErrno(false);
  }
  return ::unlink(path.c_str()) == 0 || FailedWithErrno(false);
}

bool DeletedOpenFilesStayListed() { return false; }

bool ClearAttributes(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FailedWithErrno(false);
  if ((st.st_mode & S_IWUSR) != 0) return true;
  // Adds only the owner-write bit and keeps the rest, including set-id and sticky bits through
  // 07777; for example, 0444 becomes 0644.
  return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0 || FailedWithErrno(false);
}

int PermissionBits(const std::string& path) {
  struct stat st;
  // Answers -1 without recording an error.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

bool SetPermissionBits(const std::string& path, int bits) {
  return ::chmod(path.c_str(), static_cast<mode_t>(bits & 0777)) == 0 || FailedWithErrno(false);
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return FailedWithErrno(false);
  }
  std::string partial;
  size_t pos = 0;
  // Creates each prefix up to a "/": "a/b/c" tries "a", then "a/b", then "a/b/c". The empty prefix
  // of an absolute path is skipped, and EEXIST is ignored because earlier parts may already exist.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    if (!partial.empty() && partial != "." && partial != "..") {
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return FailedWithErrno(false);
    }
    pos = next + 1;
  }
  // An existing non-folder at the end passed as EEXIST above and is caught here as ENOTDIR.
  if (!IsDirectory(path)) {
    errno = ENOTDIR;
    return FailedWithErrno(false);
  }
  return true;
}

bool RemoveDirectory(const std::string& path) {
  return ::rmdir(path.c_str()) == 0 || FailedWithErrno(false);
}

bool SyncDirectory(const std::string& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailedWithErrno(false);
  bool ok = ::fsync(fd) == 0 || FailedWithErrno(false);
  // close may change errno, so the errno from fsync is kept across it.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool ReadFolderEntries(const std::string& folder, std::vector<FolderEntry>& entries, int& error) {
  entries.clear();
  // An empty folder name reads the current folder, and entry paths are built from the same base.
  const std::string base = folder.empty() ? std::string(".") : folder;
  DIR* dir = ::opendir(base.c_str());
  if (!dir) {
    error = errno;
    return false;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    FolderEntry e;
    e.name = entry->d_name;
    if (e.name == "." || e.name == "..") continue;
    const std::string full = base + "/" + e.name;
    struct stat st;
    // isFile follows links through stat while isFolder uses lstat, so a link to a folder counts
    // here as neither a folder nor a file.
    e.isFile = ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    e.isFolder = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  return true;
}

bool File::Open(const std::string& path, Mode mode) {
  // Any earlier descriptor is closed first, so a failed Open leaves the object closed.
  Close();
  env_ = nullptr;
  path_.clear();
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::ReadWrite: flags |= O_RDWR; break;
    case Mode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case Mode::OpenOrCreate: flags |= O_RDWR | O_CREAT; break;
  }
  // 0644 applies only when this call creates the file, and the umask can narrow it.
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return Failed(ErrnoError(errno), false);
  struct stat st;
  // open succeeds on a folder in read mode, so a folder is rejected here with EISDIR.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return Failed(ErrnoError(EISDIR), false);
  }
  fd_ = fd;
  return true;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// Reads until `count` bytes arrived or the file ended, at `*offset` onwards when given (the
// file position is then left alone). False with the call's errno in `error`.
bool ReadAll(int fd, const uint64_t* offset, char* out, size_t count, size_t& done, int& error) {
  done = 0;
  // Stops early, still answering true, when a read returns 0 at end of file, so `done` may be less
  // than `count`.
  while (done < count) {
    const ssize_t n =
        offset ? ::pread(fd, out + done, count - done, static_cast<off_t>(*offset + done))
               : ::read(fd, out + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes all `count` bytes, at `*offset` onwards when given. False with the call's errno in
// `error`, or 0 when a write took nothing without one (it would repeat for ever).
bool WriteAll(int fd, const uint64_t* offset, const char* in, size_t count, int& error) {
  size_t done = 0;
  while (done < count) {
    errno = 0;
    const ssize_t n =
        offset ? ::pwrite(fd, in + done, count - done, static_cast<off_t>(*offset + done))
               : ::write(fd, in + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int64_t File::Read(void* buffer, size_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return Failed<int64_t>(ErrnoError(EBADF), -1);
  }
  // Checked before any read; a count of 0 then answers 0.
  if (!Admitted(EnvCall::Read)) return -1;
  size_t done = 0;
  int error = 0;
  if (!ReadAll(fd_, nullptr, static_cast<char*>(buffer), count, done, error))
    return Failed<int64_t>(ReadFailure(error), -1);
  return static_cast<int64_t>(done);
}

int64_t File::Write(const void* buffer, size_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return Failed<int64_t>(ErrnoError(EBADF), -1);
  }
  if (!Admitted(EnvCall::Write)) return -1;
  // Zero-byte writes answer 0 without touching the descriptor, but only after the Admitted check.
  if (count == 0) return 0;
  int error = 0;
  if (!WriteAll(fd_, nullptr, static_cast<const char*>(buffer), count, error))
    return Failed<int64_t>(WriteFailure(error), -1);
  // WriteAll either writes every byte or fails, so the full count is the result.
  return static_cast<int64_t>(count);
}

int64_t File::ReadAt(uint64_t offset, void* buffer, size_t count) const {
  if (fd_ < 0) {
    errno = EBADF;
    return Failed<int64_t>(ErrnoError(EBADF), -1);
  }
  if (!Admitted(EnvCall::Read)) return -1;
  size_t done = 0;
  int error = 0;
  // pread leaves the shared file position unchanged, which lets this const method read without
  // moving it.
  if (!ReadAll(fd_, &offset, static_cast<char*>(buffer), count, done, error))
    return Failed<int64_t>(ReadFailure(error), -1);
  return static_cast<int64_t>(done);
}

int64_t File::WriteAt(uint64_t offset, const void* buffer, size_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return Failed<int64_t>(ErrnoError(EBADF), -1);
  }
  if (!Admitted(EnvCall::Write)) return -1;
  if (count == 0) return 0;
  int error = 0;
  if (!WriteAll(fd_, &offset, static_cast<const char*>(buffer), count, error))
    return Failed<int64_t>(WriteFailure(error), -1);
  return static_cast<int64_t>(count);
}

int64_t File::Seek(int64_t offset, SeekOrigin origin) {
  if (fd_ < 0) {
    errno = EBADF;
    return Failed<int64_t>(ErrnoError(EBADF), -1);
  }
  // Any origin other than Start or Current maps to SEEK_END.
  const int whence = origin == SeekOrigin::Start     ? SEEK_SET
                     : origin == SeekOrigin::Current ? SEEK_CUR
                                                     : SEEK_END;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  return pos < 0 ? Failed<int64_t>(ErrnoError(errno), -1) : static_cast<int64_t>(pos);
}

int64_t File::Tell() const {
  if (fd_ < 0) {
    errno = EBADF;
    return Failed<int64_t>(ErrnoError(EBADF), -1);
  }
  // Moving by 0 from the current position answers that position without changing it.
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  return pos < 0 ? Failed<int64_t>(ErrnoError(errno), -1) : static_cast<int64_t>(pos);
}

int64_t File::Size() const {
  if (fd_ < 0) {
    errno = EBADF;
    return Failed<int64_t>(ErrnoError(EBADF), -1);
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Failed<int64_t>(ErrnoError(errno), -1);
  return static_cast<int64_t>(st.st_size);
}

bool File::Truncate(uint64_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return Failed(ErrnoError(EBADF), false);
  }
  if (!Admitted(EnvCall::Truncate)) return false;
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 || Failed(ErrnoError(errno), false);
}

bool File::Sync() {
  if (fd_ < 0) {
    errno = EBADF;
    return Failed(ErrnoError(EBADF), false);
  }
  if (!Admitted(EnvCall::Sync)) return false;
  return ::fsync(fd_) == 0 || Failed(ErrnoError(errno), false);
}

}  // namespace platform

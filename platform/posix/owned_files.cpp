/*
 * Holds an exclusive advisory lock on a lock file, with the descriptor in fd_ for as long as the
 * lock lasts, and creates new files only the owner can read. A failed TryLock leaves nothing open;
 * Release drops the lock and the descriptor together.
 */
#include "platform/owned_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool FileLock::TryLock(const std::string& path, bool& busy, SystemError& error) {
  busy = false;
  // Already held: nothing is reopened and `path` is ignored.
  if (fd_ >= 0) return true;
  // O_CREAT makes the lock file on first use.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = ErrnoError(errno);
    return false;
  }
  // LOCK_NB makes a lock held elsewhere fail at once; `busy` then tells that case from other
  // errors.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is kept before close can change it.
    const int captured = errno;
    ::close(fd);
    busy = captured == EWOULDBLOCK;
    error = ErrnoError(captured);
    return false;
  }
  fd_ = fd;
  return true;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool CreateOwnerOnlyFile(const std::string& path, std::FILE*& file, SystemError& error) {
  file = nullptr;
  // O_EXCL fails on any existing name, a symbolic link included, so only a file this call made is
  // written; mode 0600 limits it to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = ErrnoError(errno);
    return false;
  }
  // On success the FILE owns the descriptor; on failure the descriptor is closed and the new empty
  // file removed.
  file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    error = ErrnoError(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace platform

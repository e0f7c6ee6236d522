/*
 * Wraps POSIX calls for an exclusive flock lock file, a new owner-only file, and a recursive
 * listing of a folder tree through std::filesystem. Each failure becomes a SystemError built from
 * the errno value or error_code seen at the failing step.
 */
#include "platform/owned_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

// An error_code of the file system library as the errno value it carries.
SystemError FromErrorCode(const std::error_code& ec) {
  return ErrnoError(ec.value() != 0 ? ec.value() : EIO);
}

}  // namespace

bool FileLock::TryLock(const std::string& path, bool& busy, SystemError& error) {
  busy = false;
  // A lock already held answers true without opening `path` at all.
  if (fd_ >= 0) return true;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = ErrnoError(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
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
  // O_EXCL makes an existing name fail instead of being reused, and 0600 limits access to the
  // owner (the umask can only narrow it).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = ErrnoError(errno);
    return false;
  }
  file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    error = ErrnoError(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

bool ListFolderTree(const std::string& root, std::vector<TreeEntry>& entries, SystemError& error,
                    std::string& where) {
  entries.clear();
  std::error_code ec;
  where = root;
  if (!fs::is_directory(root, ec)) {
    // A missing root reads as ENOENT; one that is something else as ENOTDIR.
    error = ec ? FromErrorCode(ec) : ErrnoError(ENOTDIR);
    return false;
  }
  // Without follow_directory_symlink the iterator does not descend through links to folders, so
  // each link appears once as an entry.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) {
    error = FromErrorCode(ec);
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      error = FromErrorCode(ec);
      return false;
    }
    const fs::directory_entry& entry = *it;
    where = entry.path().string();
    TreeEntry out;
    out.path = entry.path().string();
    // Lexically: resolving the path would name a link after its target.
    out.relativeName = entry.path().lexically_relative(root).generic_string();
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) {
      error = FromErrorCode(ec);
      return false;
    }
    switch (status.type()) {
      case fs::file_type::symlink: out.kind = TreeEntry::Kind::Link; break;
      case fs::file_type::directory: out.kind = TreeEntry::Kind::Folder; break;
      case fs::file_type::regular: out.kind = TreeEntry::Kind::File; break;
      default: out.kind = TreeEntry::Kind::Other; break;
    }
    entries.push_back(std::move(out));
  }
  where.clear();
  return true;
}

}  // namespace platform

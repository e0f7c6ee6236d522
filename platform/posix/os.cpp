/*
 * Maps the platform's error questions onto errno and its constants, so shared code never names an
 * errno value itself. Error codes become text through strerror_r, and free disk space comes from
 * statvfs.
 */
#include "platform/os.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace platform {

int LastOsError() { return errno; }
void SetLastOsError(int error) { errno = error; }

int OsErrorNotFound() { return ENOENT; }
int OsErrorNotAFolder() { return ENOTDIR; }
int OsErrorIo() { return EIO; }
int OsErrorBadHandle() { return EBADF; }
int OsErrorInvalidArgument() { return EINVAL; }
int OsErrorHostNotFound() { return EHOSTUNREACH; }

// ENOTDIR counts as missing: a path whose folder part is a file names nothing.
bool OsErrorMeansNotFound(int error) { return error == ENOENT || error == ENOTDIR; }
bool OsErrorMeansNoSpace(int error) { return error == ENOSPC; }

std::string OsErrorText(int error) {
  char buffer[256];
  // GNU strerror_r returns the text (possibly a static one), never fails.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error");
}

bool QueryFreeDiskBytes(const std::string& path, uint64_t& bytes, int& error) {
  struct statvfs info {};
  // An empty path asks about the current folder.
  if (statvfs(path.empty() ? "." : path.c_str(), &info) != 0) {
    error = errno;
    return false;
  }
  // f_bavail counts the blocks open to unprivileged users, not those kept for root.
  const uint64_t blocks = info.f_bavail;
  // Block counts are in f_frsize units; f_bsize stands in where that is 0. For example 1000 blocks
  // of 4096 bytes give 4096000 bytes.
  const uint64_t size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  // Saturates instead of wrapping on an absurd answer.
  bytes = size != 0 && blocks > std::numeric_limits<uint64_t>::max() / size
              ? std::numeric_limits<uint64_t>::max()
              : blocks * size;
  return true;
}

}  // namespace platform

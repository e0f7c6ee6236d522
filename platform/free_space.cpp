#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <limits>

namespace platform {

namespace {

std::atomic<bool> g_overridden{false};
std::atomic<uint64_t> g_override{0};

}  // namespace

bool FreeDiskBytes(const std::string& path, uint64_t& bytes, int& error) {
  if (g_overridden.load()) {
    bytes = g_override.load();
    return true;
  }
  struct statvfs info {};
  if (statvfs(path.empty() ? "." : path.c_str(), &info) != 0) {
    error = errno;
    return false;
  }
  const uint64_t blocks = info.f_bavail;
  const uint64_t size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  // Saturates instead of wrapping on an absurd answer.
  bytes = size != 0 && blocks > std::numeric_limits<uint64_t>::max() / size
              ? std::numeric_limits<uint64_t>::max()
              : blocks * size;
  return true;
}

void SetFreeDiskBytesForTesting(uint64_t bytes) {
  g_override = bytes;
  g_overridden = true;
}

void ClearFreeDiskBytesForTesting() { g_overridden = false; }

}  // namespace platform

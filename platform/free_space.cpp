#include "platform/free_space.h"

#include <atomic>

#include "platform/os.h"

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
  return QueryFreeDiskBytes(path, bytes, error);
}

void SetFreeDiskBytesForTesting(uint64_t bytes) {
  g_override = bytes;
  g_overridden = true;
}

void ClearFreeDiskBytesForTesting() { g_overridden = false; }

}  // namespace platform

/*
 * Answers free disk space by handing the query straight to QueryFreeDiskBytes.
 */
#include "platform/free_space.h"

#include "platform/os.h"

namespace platform {

bool FreeDiskBytes(const std::string& path, uint64_t& bytes, int& error) {
  return QueryFreeDiskBytes(path, bytes, error);
}

}  // namespace platform

// Free disk space of the file system that holds a path.
//
// FreeDiskBytes(path, bytes): the bytes an unprivileged process may still write there (statvfs:
// available blocks times the fragment size). False with errno's value in `error` when the query
// fails (a missing path, say); `bytes` is then left alone. Thread-safe.
//
// Test seam: SetFreeDiskBytesForTesting(n) makes every later query answer n bytes, whatever the
// disk holds, until ClearFreeDiskBytesForTesting(). Nothing in the launcher sets it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

bool FreeDiskBytes(const std::string& path, uint64_t& bytes, int& error);

void SetFreeDiskBytesForTesting(uint64_t bytes);
void ClearFreeDiskBytesForTesting();

}  // namespace platform

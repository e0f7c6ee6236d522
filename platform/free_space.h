// Free disk space of the file system that holds a path.
//
// FreeDiskBytes(path, bytes): the bytes an unprivileged process may still write there (statvfs:
// available blocks times the fragment size). False with errno's value in `error` when the query
// fails (a missing path, say); `bytes` is then left alone. Thread-safe. Tests set the answer
// through FaultEnv::SetFreeSpace on the Env the code under test is given.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

bool FreeDiskBytes(const std::string& path, uint64_t& bytes, int& error);

}  // namespace platform

// Shared pieces of the server tests: files and a small release in memory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/release_model.h"
#include "tests/support/temp_folder.h"

namespace server_test {

using test_support::TempDir;

inline void WriteFile(const std::string& path, const std::string& data) {
  // Missing parent folders are created first, so a test can write a nested path directly.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline server::ReleaseFile File(int32_t version, const std::string& name, int32_t size,
                                const std::string& checksum, const std::string& urlPath) {
  server::ReleaseFile f;
  f.version = version;
  f.plainName = name;
  f.publishedName = name;
  f.size = size;
  f.checksum = checksum;
  // Derived from size, so 10 gives 6, and 1 gives 1.
  f.downloadSize = size / 2 + 1;
  // Fixed, so it never matches a real checksum of the bytes.
  f.downloadChecksum = "0000ABCD";
  f.urlPath = urlPath;
  return f;
}

}  // namespace server_test

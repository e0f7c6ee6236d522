// A temporary folder for one test: made fresh under the system's temporary folder, removed with
// everything in it when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace test_support {

class TempDir {
 public:
  // The folder is named "<prefix>-XXXXXX"; path() is empty when it could not be made.
  explicit TempDir(std::string_view prefix = "virelda-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
#ifdef _WIN32
    // mingw-w64 has no mkdtemp: fresh names are tried until one is made.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      for (size_t i = pattern.size() - 6; i < pattern.size(); ++i)
        pattern[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
      std::error_code ec;
      // Given with "/" separators, as every path the launcher's own calls take and answer.
      if (std::filesystem::create_directory(pattern, ec))
        path_ = std::filesystem::path(pattern).generic_string();
    }
#else
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
#endif
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(const std::string& name) const { return File(name); }

  // Writes `bytes` to the relative `name` (folders made as needed); answers its path.
  std::string Write(std::string_view name, std::string_view bytes) const {
    const std::string p = File(name);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ignored);
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return p;
  }
  // The bytes of the relative `name`; empty when it cannot be read.
  std::string Read(std::string_view name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

}  // namespace test_support

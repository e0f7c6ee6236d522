// Shared pieces of the fuzz harnesses: carving one input into several values, a scratch folder
// per process, silent message boxes, and the check that turns a broken property into a finding.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

// A property of the code under test that must hold for every input; a violation aborts, which
// libFuzzer reports as a crash and saves the input.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace fuzz {

// Takes values from the front of the input; what is left is the payload.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  bool Flag() { return Byte() & 1; }
  // Up to `limit` bytes, the count taken from the input.
  std::string_view Text(size_t limit) {
    const size_t n = std::min<size_t>(Byte() % (limit + 1), rest_.size());
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  // Everything before the first occurrence of `separator` (all when none); the separator is
  // consumed. Lets seeds keep their parts readable.
  std::string_view Until(std::string_view separator) {
    const size_t at = rest_.find(separator);
    std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + separator.size());
    return out;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// One folder per process, in memory when the system has /dev/shm (the code under test syncs
// what it writes, which a disk makes slow), else under the temporary folder. Removed when the
// process ends normally.
inline const std::string& ScratchFolder() {
  static const std::string path = [] {
    std::error_code ignored;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ignored)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "virelda-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  static const struct Remover {
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remover;
  return path;
}

// Empties the scratch folder (between runs of a harness that writes files).
inline void ClearScratch() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder(), ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

}  // namespace fuzz

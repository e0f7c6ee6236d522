// Helpers of the archive format tests: byte files in a temporary folder and a reference run of
// the system's Python, whose zlib and plain integer arithmetic serve as independent references.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "tests/support/temp_folder.h"

using test_support::TempDir;

namespace format_test {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Spill(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Whether the system's Python can be run as a reference: not from a Windows build, which runs
// under wine without the Linux side's programs. The same formats are checked there against fixed
// vectors (format_vectors_test.cpp).
#ifdef _WIN32
inline constexpr bool kPythonReachable = false;
#else
inline constexpr bool kPythonReachable = true;
#endif
inline constexpr const char* kWhyNoPython =
    "the reference is the Linux side's /usr/bin/python3, which a Windows program cannot start";

// Runs `script` with /usr/bin/python3 in `dir` and returns its exit status.
inline int RunPython(const TempDir& dir, const std::string& script) {
  Spill(dir / "reference.py", script);
  const std::string command = "cd '" + dir.path() + "' && /usr/bin/python3 reference.py";
  return std::system(command.c_str());
}

// Reproducible test bytes: a mix of repeats and noise so that deflate has work to do.
inline std::string SampleBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (i / 64) % 3 == 0 ? static_cast<char>('a' + i % 7) : static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace format_test

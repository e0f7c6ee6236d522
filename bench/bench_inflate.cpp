// The floor of a whole update's local work: every downloaded compressed block inflated in one
// pass with plain zlib and written to its file, nothing else (no archive, no checksum, no flush).
//
//   bench_inflate <list file>
// The list holds one "block path<TAB>output path" line per file; output folders are created.
// Prints "files <n> bytes <total> seconds <s>" and exits non-zero when a block is not a whole
// compressed block of its announced size or a file cannot be written.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "storage/compressed_block.h"

namespace {

constexpr size_t kChunk = 256 * 1024;

bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Inflates the block into `output`, streaming through one fixed chunk; answers the bytes written
// or -1.
int64_t InflateTo(const std::string& block, const std::string& output,
                  std::vector<uint8_t>& chunk) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  if (!storage::HasBlockHeader(bytes, block.size())) return -1;
  const uint32_t announced = storage::BlockUncompressedSize(bytes, block.size());
  const std::string folder = platform::DirectoryOf(output);
  if (!platform::IsDirectory(folder) && !platform::CreateDirectories(folder)) return -1;
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    ::close(fd);
    return -1;
  }
  z.next_in = const_cast<Bytef*>(bytes + storage::kBlockHeaderSize);
  z.avail_in = static_cast<uInt>(block.size() - storage::kBlockHeaderSize);
  int64_t written = 0;
  int rc = Z_OK;
  bool ok = true;
  while (ok && rc != Z_STREAM_END) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = chunk.size() - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) ok = false;
    if (ok && produced == 0 && rc != Z_STREAM_END) ok = false;  // truncated stream
    if (ok && !WriteAll(fd, chunk.data(), produced)) ok = false;
    written += static_cast<int64_t>(produced);
    if (written > announced) ok = false;
  }
  inflateEnd(&z);
  if (::close(fd) != 0) ok = false;
  return ok && written == announced ? written : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_inflate <list file>\n");
    return 2;
  }
  std::ifstream list(argv[1]);
  std::vector<std::pair<std::string, std::string>> jobs;
  for (std::string line; std::getline(list, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    jobs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  std::vector<uint8_t> chunk(kChunk);
  std::string block;
  int64_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [from, to] : jobs) {
    if (!platform::ReadFile(from, block)) {
      std::fprintf(stderr, "bench_inflate: cannot read %s\n", from.c_str());
      return 1;
    }
    const int64_t n = InflateTo(block, to, chunk);
    if (n < 0) {
      std::fprintf(stderr, "bench_inflate: %s is not a whole block or %s cannot be written\n",
                   from.c_str(), to.c_str());
      return 1;
    }
    total += n;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %zu bytes %lld seconds %.3f\n", jobs.size(), static_cast<long long>(total),
              seconds);
  return 0;
}

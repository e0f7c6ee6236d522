// Checksum throughput against the memory-bandwidth floor.
//
//   bench_checksum [file]
// Prints one "name  MiB/s" line per measurement (best of several rounds):
//   checksum_hot_16k   pieces of 16 KiB that sit in the cache, as a download sink sees them
//   checksum_ram       one pass over a 256 MiB buffer in memory
//   scalar_ram         the same pass with a plain byte loop the compiler may not vectorise
//   memcpy_ram         memcpy of the same 256 MiB (reads and writes every byte)
//   checksum_xor_ram   the same pass summing the bytes as if XOR-ed with the scrambling table
//   checksum_file      read() of `file` in 1 MiB pieces and the checksum of each (only with a file)
//   check_file         what the recovery check does with a plain archive entry: pread() of `file`
//                      in 256 KiB pieces, each summed as if XOR-ed (only with a file)
// bench_checksum.sh puts these beside `cat` of the same file from the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "patch/checksum.h"
#include "storage/archive_format.h"

using namespace patch;

namespace {

using Clock = std::chrono::steady_clock;

__attribute__((optimize("no-tree-vectorize"), noinline)) uint32_t ScalarSum(const uint8_t* p,
                                                                            size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

template <class Fn>
double BestMiBps(size_t bytes, int rounds, Fn fn) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    fn();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, bytes / 1048576.0 / s);
  }
  return best;
}

volatile uint32_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  const size_t ramBytes = size_t{256} << 20;
  std::vector<uint8_t> a(ramBytes), b(ramBytes);
  for (size_t i = 0; i < ramBytes; ++i) a[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  std::memset(b.data(), 1, b.size());

  const size_t piece = 16 << 10;
  const int pieceRounds = 64 * 1024;  // 1 GiB through one hot 16 KiB piece
  std::printf("checksum_hot_16k %.0f\n", BestMiBps(piece * pieceRounds, 3, [&] {
                uint32_t sum = 0;
                for (int i = 0; i < pieceRounds; ++i) sum = ChecksumAdd(sum, a.data(), piece);
                g_sink = sum;
              }));
  std::printf("checksum_ram %.0f\n",
              BestMiBps(ramBytes, 5, [&] { g_sink = ChecksumAdd(0, a.data(), a.size()); }));
  std::printf("checksum_xor_ram %.0f\n", BestMiBps(ramBytes, 5, [&] {
                g_sink = ChecksumAddXor(0, a.data(), a.size(), storage::ScrambleTable, 0);
              }));
  std::printf("scalar_ram %.0f\n",
              BestMiBps(ramBytes, 3, [&] { g_sink = ScalarSum(a.data(), a.size()); }));
  std::printf("memcpy_ram %.0f\n", BestMiBps(ramBytes, 5, [&] {
                std::memcpy(b.data(), a.data(), a.size());
                g_sink = b[12345];
              }));
  if (ChecksumAdd(0, a.data(), a.size()) != ScalarSum(a.data(), a.size())) {
    std::fprintf(stderr, "checksum differs from the byte loop\n");
    return 1;
  }

  if (argc > 1) {
    std::vector<uint8_t> buffer(1 << 20);
    size_t total = 0;
    double best = 0;
    for (int r = 0; r < 3; ++r) {
      const int fd = open(argv[1], O_RDONLY);
      if (fd < 0) {
        std::perror(argv[1]);
        return 1;
      }
      total = 0;
      uint32_t sum = 0;
      const auto start = Clock::now();
      for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0) break;
        sum = ChecksumAdd(sum, buffer.data(), static_cast<size_t>(got));
        total += static_cast<size_t>(got);
      }
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      close(fd);
      g_sink = sum;
      best = std::max(best, total / 1048576.0 / s);
    }
    std::printf("checksum_file %.0f\n", best);

    std::vector<uint8_t> piece(256 << 10);
    best = 0;
    for (int r = 0; r < 3; ++r) {
      const int fd = open(argv[1], O_RDONLY);
      if (fd < 0) {
        std::perror(argv[1]);
        return 1;
      }
      uint64_t at = 0;
      uint32_t sum = 0;
      const auto start = Clock::now();
      for (;;) {
        const ssize_t got = pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
        if (got <= 0) break;
        sum =
            ChecksumAddXor(sum, piece.data(), static_cast<size_t>(got), storage::ScrambleTable, at);
        at += static_cast<uint64_t>(got);
      }
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      close(fd);
      g_sink = sum;
      best = std::max(best, at / 1048576.0 / s);
    }
    std::printf("check_file %.0f\n", best);
  }
  return 0;
}

// Download throughput of the transfer layer, the way the download run uses it: one transfer
// object for the host, one sink per file that reserves the announced size, keeps the bytes in
// its queue and sums them.
//
//   bench_download <server text> <list file>
// The list holds one "path size" line per file. Prints:
//   files <n> bytes <total> seconds <s> mib_per_s <rate> connections <c> checksum <text>
// and exits non-zero when a file does not arrive whole.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "patch/checksum.h"
#include "patch/connection.h"
#include "patch/transfer.h"

using namespace patch;

namespace {

class MemorySink : public DownloadSink {
 public:
  explicit MemorySink(int64_t announced) {
    queue.Alloc(nullptr, 8192);
    const size_t reserve = SinkReserveSize(announced);
    if (reserve > queue.GetCapacity()) queue.SetCapacity(reserve);
  }
  bool Write(const void* data, int size) override {
    sum = ChecksumAdd(sum, data, static_cast<size_t>(size));
    return queue.Push(data, static_cast<size_t>(size)) == static_cast<size_t>(size);
  }
  PlainQueue queue;
  uint32_t sum = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_download <server text> <list file>\n");
    return 2;
  }
  std::vector<std::pair<std::string, int64_t>> files;
  std::ifstream list(argv[2]);
  std::string path;
  int64_t size = 0;
  while (list >> path >> size) files.emplace_back(path, size);

  const auto start = std::chrono::steady_clock::now();
  auto transfer = CreateTransfer(platform::Env::Default(), argv[1]);
  if (!transfer) {
    std::fprintf(stderr, "no transfer object for %s\n", argv[1]);
    return 1;
  }
  int64_t total = 0;
  uint32_t allSum = 0;
  for (const auto& [name, expected] : files) {
    MemorySink sink(expected);
    const int result = transfer->Download(name, &sink, nullptr);
    if (result != expected || sink.queue.GetSize() != static_cast<size_t>(expected)) {
      std::fprintf(stderr, "%s: answer %d, last error %u, expected %lld\n", name.c_str(), result,
                   transfer->GetLastError(), static_cast<long long>(expected));
      return 1;
    }
    total += result;
    allSum += sink.sum;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %zu bytes %lld seconds %.3f mib_per_s %.0f connections %ld checksum %s\n",
              files.size(), static_cast<long long>(total), seconds, total / 1048576.0 / seconds,
              transfer->GetConnectionCount(), ChecksumText(allSum).c_str());
  return 0;
}

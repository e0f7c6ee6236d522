// Repacking a 1 GiB archive in which 30 % of the data-file bytes are holes.
//
//   bench_repack make DIR     writes DIR/archive: 4096 entries of 256 KiB over the eight data
//                             files, of which every entry i with i mod 10 < 3 is left out of the
//                             index (the holes); and DIR/live.bin, as many bytes as the live
//                             entries hold (what the reference copies)
//   bench_repack repack DIR   repacks DIR/archive as the launcher does (copy run, then swap),
//                             waits for the replaced files to be freed, and prints
//                             "TIMES in_place SECONDS freed SECONDS" (from the start of the run)
//
// bench/bench_repack.sh times it beside "cp" of the live bytes.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "storage/archive_format.h"
#include "storage/name_scrambler.h"
#include "storage/packed_archive.h"
#include "storage/packing_swap.h"
#include "storage/repacking.h"

using namespace storage;

namespace {

constexpr int kEntries = 4096;
constexpr uint32_t kEntrySize = 256 * 1024;

int Make(const std::string& dir) {
  const std::string archive = dir + "/archive";
  std::filesystem::create_directories(archive);
  std::array<std::ofstream, storage::kDataFileCount> files;
  std::array<uint32_t, storage::kDataFileCount> ends{};
  for (int i = 0; i < storage::kDataFileCount; ++i)
    files[i].open(archive + "/" + storage::DataFileName("data", i + 1), std::ios::binary);
  std::vector<storage::IndexRecord> records;
  std::string chunk(kEntrySize, '\0');
  uint64_t live = 0;
  uint32_t x = 12345;
  for (int i = 0; i < kEntries; ++i) {
    for (size_t k = 0; k < chunk.size(); k += 4) {
      x = x * 1664525u + 1013904223u;
      chunk[k] = static_cast<char>(x >> 24);
      chunk[k + 1] = static_cast<char>(x >> 16);
      chunk[k + 2] = static_cast<char>(x >> 8);
      chunk[k + 3] = static_cast<char>(i);
    }
    char plain[32];
    std::snprintf(plain, sizeof plain, "chunk_%05d.bin", i);
    const std::string stored = storage::EncodeName(plain);
    const int file = storage::DataFileNumber(stored) - 1;
    files[file].write(chunk.data(), chunk.size());
    if (i % 10 >= 3) {
      records.push_back({stored, ends[file], kEntrySize});
      live += kEntrySize;
    }
    ends[file] += kEntrySize;
  }
  for (auto& f : files) f.close();
  const std::string index = storage::SerializeIndex(records);
  std::ofstream(archive + "/data.000", std::ios::binary).write(index.data(), index.size());
  std::ofstream liveFile(dir + "/live.bin", std::ios::binary);
  for (uint64_t done = 0; done < live; done += kEntrySize)
    liveFile.write(chunk.data(), chunk.size());
  std::printf("archive: %d entries, %zu live, %.0f MiB of data files, %.0f MiB live\n", kEntries,
              records.size(), kEntries * double(kEntrySize) / 1048576, live / 1048576.0);
  return 0;
}

class QuietHost : public RepackingHost {
 public:
  bool IsRepackCancelled() override { return false; }
  void SetRepackState(int32_t) override {}
  void ClearRepackNames() override {}
  void AppendRepackName(const std::string&) override {}
  void SetRepackIndex(int32_t) override {}
  void RepackLog(int level, const std::string& line) override {
    if (level >= 3) std::fprintf(stderr, "%s\n", line.c_str());
  }
  bool HasDownloadHandler() override { return false; }
  bool FinishRepacking(bool) override { return false; }
};

int Repack(const std::string& dir) {
  const auto start = std::chrono::steady_clock::now();
  auto fs = std::make_unique<PackedArchive>(platform::Env::Default(), dir + "/archive/");
  if (!fs->OpenArchive().ok()) return 1;
  QuietHost host;
  const bool copied = RunRepacking(host, *fs, false);
  const auto copiedAt = std::chrono::steady_clock::now();
  const bool swapped = FinishRepacking(fs, copied);
  const auto swappedAt = std::chrono::steady_clock::now();
  // The replaced files' blocks are freed in the background; waited for here so that the process
  // ends with the space back and the whole cost is visible in its wall time.
  storage::WaitForOldFileRemoval();
  const auto end = std::chrono::steady_clock::now();
  auto seconds = [](auto from, auto to) {
    return std::chrono::duration<double>(to - from).count();
  };
  std::fprintf(stderr,
               "repack in process: %.3f s until the new archive is in place (copy run with its "
               "sync %.3f s, swap %.3f s); freeing the replaced files afterwards %.3f s (%s)\n",
               seconds(start, swappedAt), seconds(start, copiedAt), seconds(copiedAt, swappedAt),
               seconds(swappedAt, end), copied && swapped ? "ok" : "FAILED");
  std::printf("TIMES in_place %.6f freed %.6f\n", seconds(start, swappedAt), seconds(start, end));
  return copied && swapped ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_repack make|repack DIR\n");
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  if (mode == "make") return Make(dir);
  if (mode == "repack") return Repack(dir);
  return 2;
}

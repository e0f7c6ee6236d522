// Opening the index of a 200,000-entry archive with the launcher's file system.
//
//   bench_index_open make DIR   writes DIR/archive (data.000 + data files, 16 bytes per entry)
//                               and DIR/names.txt (the plain names, one a line)
//   bench_index_open open DIR   opens DIR/archive once (the timed process)
//   bench_index_open time DIR   opens it 5 times in this process and prints the best time
//
// bench/bench_index_open.sh runs it beside "unzip -Z1" on a zip of the same names.
#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "storage/archive_format.h"
#include "storage/name_scrambler.h"
#include "storage/packed_archive.h"

using namespace storage;

namespace {

constexpr int kEntries = 200000;
constexpr uint32_t kEntrySize = 16;

int Make(const std::string& dir) {
  const std::string archive = dir + "/archive";
  std::filesystem::create_directories(archive);
  std::ofstream names(dir + "/names.txt");
  std::vector<storage::IndexRecord> records;
  std::array<uint32_t, storage::kDataFileCount> ends{};
  records.reserve(kEntries);
  // The archive compares names without letter case, and now and then two scrambled names
  // differ only in case; such names are skipped so that every name is an entry.
  std::set<std::string> lowered;
  for (int i = 0; records.size() < static_cast<size_t>(kEntries); ++i) {
    char plain[64];
    std::snprintf(plain, sizeof plain, "model_%06d_%s.%s", i, i % 3 ? "lod" : "base",
                  i % 2 ? "nx3" : "dds");
    const std::string stored = storage::EncodeName(plain);
    std::string key = stored;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lowered.insert(key).second) continue;
    names << plain << '\n';
    const int file = storage::DataFileNumber(stored) - 1;
    records.push_back({stored, ends[file], kEntrySize});
    ends[file] += kEntrySize;
  }
  for (int i = 0; i < storage::kDataFileCount; ++i) {
    const std::string path = archive + "/" + storage::DataFileName("data", i + 1);
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, ends[i]);
  }
  const std::string index = storage::SerializeIndex(records);
  std::ofstream(archive + "/data.000", std::ios::binary).write(index.data(), index.size());
  return 0;
}

bool OpenOnce(const std::string& dir, size_t& entries) {
  PackedArchive fs(platform::Env::Default(), dir + "/archive/");
  if (!fs.OpenArchive().ok()) return false;
  entries = fs.EntryCount();
  return entries == static_cast<size_t>(kEntries);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_index_open make|open|time DIR\n");
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  if (mode == "make") return Make(dir);
  size_t entries = 0;
  if (mode == "open") return OpenOnce(dir, entries) ? 0 : 1;
  if (mode == "time") {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      if (!OpenOnce(dir, entries)) return 1;
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("in-process open of %zu entries: best of 5 %.3f s\n", entries, best);
    // The share of reading the index records alone (file read, unscrambling, parsing).
    double parse = 1e9;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      std::ifstream in(dir + "/archive/data.000", std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      storage::IndexReader reader(bytes);
      storage::IndexRecord record;
      size_t count = 0;
      while (reader.Next(record)) ++count;
      if (count != entries) return 1;
      parse = std::min(
          parse, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("of which reading the records: best of 5 %.3f s\n", parse);
    return 0;
  }
  return 2;
}

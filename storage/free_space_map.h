// Where the archive may put new bytes: per data file, the ranges no entry of the index as loaded
// refers to (usable), the ranges of entries removed since (released: never handed out again
// before the next load, since the index on disk may still name them) and the end of the data.
//
// Allocation is best fit among the usable ranges (an exact fit first); what fits nowhere is
// appended at the end of the data, which released ranges push out too. Not thread-safe: the
// archive's one writer changes it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/archive_format.h"
#include "storage/entry_table.h"

namespace storage {

struct Extent {
  uint32_t offset = 0;
  uint32_t size = 0;
  bool operator==(const Extent&) const = default;
};

class FreeSpaceMap {
 public:
  // Rebuilds every list from the index: the gaps between entries become usable. Entries that
  // overlap are handed to `overlap`, two names at a time, and no range inside them is freed.
  void Build(const EntryTable& index, const std::function<void(const std::string&)>& overlap);
  // Keeps a removed entry's range out of use until the next Build.
  void Release(int dataFile, Extent extent) { released_[dataFile].push_back(extent); }
  // Joins touching usable ranges of the data file. False when two usable ranges overlap: the map
  // no longer matches the index, so the data file's usable ranges are dropped and it only grows
  // at its end until the next Build (space is lost, never an entry). The archive never builds
  // such a list (gaps come from Build, and a range goes back only from the reservation that took
  // it out), short of reopening it while an entry is still being written.
  bool Merge(int dataFile);
  // The end of data of each data file from the index and the released ranges; usable ranges
  // past it are dropped (appending covers them).
  void RecomputeEnds(const EntryTable& index);
  // A usable range of `count` bytes, taken out of the lists; false when none is large enough.
  bool Allocate(int dataFile, uint32_t count, uint32_t& offset);
  // Room for an entry still being written: a usable range (Allocate), else the end of the data,
  // which moves past it. Until Settle or Unreserve it counts as data, so nothing else is put
  // there. False, with nothing taken, when the end would pass the 32-bit offsets.
  bool Reserve(int dataFile, uint32_t count, uint32_t& offset);
  // The reserved range now holds an entry of the index.
  void Settle(int dataFile, Extent extent);
  // The reserved range is free again: usable, or past the end of data when it was the last.
  // False when it overlaps a usable range (Merge).
  bool Unreserve(int dataFile, Extent extent, const EntryTable& index);

  bool Built() const { return built_; }
  uint64_t TotalFree() const;
  const std::vector<Extent>& Usable(int dataFile) const { return usable_[dataFile]; }
  const std::vector<Extent>& Released(int dataFile) const { return released_[dataFile]; }
  uint64_t EndOfData(int dataFile) const { return endOfData_[dataFile]; }

 private:
  bool built_ = false;
  std::array<std::vector<Extent>, kDataFileCount> usable_;
  std::array<std::vector<Extent>, kDataFileCount> released_;
  std::array<std::vector<Extent>, kDataFileCount> reserved_;
  std::array<uint64_t, kDataFileCount> endOfData_{};
};

}  // namespace storage

#include "storage/free_space_map.h"

#include <algorithm>
namespace storage {

void FreeSpaceMap::Build(const EntryTable& index,
                         const std::function<void(const std::string&)>& overlap) {
  std::array<std::vector<const ArchiveEntry*>, kDataFileCount> perFile;
  // An empty entry covers no bytes: it neither overlaps nor bounds anything, wherever it points.
  for (const ArchiveEntry& entry : index.All()) {
    if (entry.size > 0) perFile[entry.dataFile].push_back(&entry);
  }
  for (int i = 0; i < kDataFileCount; ++i) {
    usable_[i].clear();
    released_[i].clear();
    reserved_[i].clear();
    auto& entries = perFile[i];
    // By offset; entries at the same offset keep the index's order, so that overlaps are named
    // in the same order whatever the table's layout.
    std::sort(entries.begin(), entries.end(),
              [&index](const ArchiveEntry* a, const ArchiveEntry* b) {
                if (a->offset != b->offset) return a->offset < b->offset;
                return index.Less(a, b);
              });
    if (entries.empty()) continue;
    // The gaps come in offset order and never overlap, so one merge at the end gives what
    // merging after each would, without sorting the list again for every gap.
    if (entries[0]->offset > 0) usable_[i].push_back({0, entries[0]->offset});
    // Gaps are measured from the furthest end seen so far, not from the previous entry: an entry
    // lying inside a larger one must not open a "free" gap inside the larger one.
    uint64_t furthestEnd = uint64_t{entries[0]->offset} + entries[0]->size;
    const ArchiveEntry* furthest = entries[0];
    for (size_t k = 1; k < entries.size(); ++k) {
      const ArchiveEntry* q = entries[k];
      if (q->offset < furthestEnd) {
        overlap(furthest->name);
        overlap(q->name);
      } else if (q->offset > furthestEnd) {
        usable_[i].push_back(
            {static_cast<uint32_t>(furthestEnd), static_cast<uint32_t>(q->offset - furthestEnd)});
      }
      uint64_t end = uint64_t{q->offset} + q->size;
      if (end > furthestEnd) {
        furthestEnd = end;
        furthest = q;
      }
    }
    Merge(i);
  }
  built_ = true;
  RecomputeEnds(index);
}

bool FreeSpaceMap::Merge(int i) {
  auto& list = usable_[i];
  std::stable_sort(list.begin(), list.end(),
                   [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  size_t k = 0;
  while (k + 1 < list.size()) {
    uint64_t end = uint64_t{list[k].offset} + list[k].size;
    if (list[k + 1].offset < end) {
      // The map no longer matches the index: reusing any of these ranges could put new bytes
      // over an entry's. Until the next Build this data file only grows at its end.
      list.clear();
      return false;
    }
    if (list[k + 1].offset == end) {
      list[k].size += list[k + 1].size;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    } else {
      ++k;
    }
  }
  return true;
}

void FreeSpaceMap::RecomputeEnds(const EntryTable& index) {
  endOfData_.fill(0);
  for (const ArchiveEntry& entry : index.All()) {
    if (entry.size == 0) continue;  // covers no bytes
    uint64_t end = uint64_t{entry.offset} + entry.size;
    endOfData_[entry.dataFile] = std::max(endOfData_[entry.dataFile], end);
  }
  for (int i = 0; i < kDataFileCount; ++i) {
    // Released ranges count as data until the next load: the index on disk may still name them,
    // so appends must not start inside them.
    for (const Extent& extent : released_[i]) {
      endOfData_[i] = std::max(endOfData_[i], uint64_t{extent.offset} + extent.size);
    }
    for (const Extent& extent : reserved_[i]) {
      endOfData_[i] = std::max(endOfData_[i], uint64_t{extent.offset} + extent.size);
    }
    auto& list = usable_[i];
    uint64_t end = endOfData_[i];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [end](const Extent& e) { return e.offset >= end; }),
               list.end());
  }
}

bool FreeSpaceMap::Allocate(int i, uint32_t count, uint32_t& offset) {
  auto& list = usable_[i];
  size_t best = list.size();
  for (size_t k = 0; k < list.size(); ++k) {
    if (list[k].size == count) {
      offset = list[k].offset;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
      return true;
    }
    if (list[k].size > count && (best == list.size() || list[k].size < list[best].size)) best = k;
  }
  if (best == list.size()) return false;
  offset = list[best].offset;
  list[best].offset += count;
  list[best].size -= count;
  return true;
}

bool FreeSpaceMap::Reserve(int i, uint32_t count, uint32_t& offset) {
  if (!Allocate(i, count, offset)) {
    const uint64_t end = endOfData_[i];
    if (end + count > (uint64_t{1} << 32)) return false;
    offset = static_cast<uint32_t>(end);
    endOfData_[i] = end + count;
  }
  reserved_[i].push_back({offset, count});
  return true;
}

void FreeSpaceMap::Settle(int i, Extent extent) {
  auto& list = reserved_[i];
  auto it = std::find(list.begin(), list.end(), extent);
  if (it != list.end()) list.erase(it);
}

bool FreeSpaceMap::Unreserve(int i, Extent extent, const EntryTable& index) {
  Settle(i, extent);
  // Nothing on disk names the range: it may be handed out at once. Past the new end of data it
  // is dropped again, and appending covers it.
  usable_[i].push_back(extent);
  const bool merged = Merge(i);
  RecomputeEnds(index);
  return merged;
}

uint64_t FreeSpaceMap::TotalFree() const {
  if (!built_) return 0;
  uint64_t total = 0;
  for (const auto& list : usable_) {
    for (const Extent& extent : list) total += extent.size;
  }
  return total;
}

}  // namespace storage

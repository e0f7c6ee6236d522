// The archive's index in memory: its entries, found without letter case through an
// open-addressing table, and the order the index has always been written and enumerated in.
//
// Order (Ordered(), Less()): by name hash in 50 buckets (hash % 50), then hash, then lower-cased
// name. Entry pointers last until the next change. Not thread-safe: the archive's one writer
// changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace storage {

// One entry of the index.
struct ArchiveEntry {
  std::string name;  // as stored
  uint32_t size = 0;
  uint32_t offset = 0;
  uint16_t dataFile = 0;  // 0..7
};

// The buckets of the index's order.
inline constexpr int kIndexBuckets = 50;

class EntryTable {
 public:
  static uint32_t Hash(const std::string& name);
  const ArchiveEntry* Find(const std::string& name) const;
  // Adds the entry unless its name is there already; answers whether it was added.
  bool InsertIfAbsent(ArchiveEntry&& entry);
  void InsertOrAssign(ArchiveEntry entry);
  // Removes the name's entry into `removed`; false when the name is not there.
  bool Erase(const std::string& name, ArchiveEntry& removed);
  void Clear();
  void Reserve(size_t count);
  size_t Size() const { return entries_.size(); }
  const std::vector<ArchiveEntry>& All() const { return entries_; }  // in no particular order
  std::vector<const ArchiveEntry*> Ordered() const;
  // Order of two entries of this table.
  bool Less(const ArchiveEntry* a, const ArchiveEntry* b) const;

 private:
  size_t Home(uint32_t hash) const;
  // Slot of the name, or the empty slot where it would go.
  size_t Probe(const std::string& name, uint32_t hash) const;
  void Grow(size_t slots);
  std::vector<ArchiveEntry> entries_;
  std::vector<uint32_t> hashes_;  // beside entries_
  std::vector<uint32_t> slots_;   // position in entries_ + 1; 0 is empty
  int shift_ = 32;
};

}  // namespace storage

/*
 * Keeps entries densely in entries_, with their case-insensitive hashes beside them in hashes_,
 * and a linear-probing slot table whose values are positions + 1. Each insert grows the table
 * first, so it stays at most half full and a probe always meets an empty slot. Erase shifts later
 * probe members back and moves the last entry into the hole, so entries_ stays dense. Less and
 * Ordered sort by bucket, then hash, then name.
 */
#include "storage/entry_table.h"

#include <algorithm>

#include "platform/ascii_text.h"

namespace storage {

using platform::EqualsNoCase;
using platform::LessNoCase;
using platform::LowerAscii;

uint32_t EntryTable::Hash(const std::string& name) {
  uint32_t hash = 0;
  // Lower-casing before hashing gives names that differ only in case the same hash, which
  // EqualsNoCase requires.
  for (char c : name) hash = hash * 31u + static_cast<uint8_t>(LowerAscii(c));
  return hash;
}

// Takes the top bits of the product, because shift_ is 32 minus log2 of the slot count; for
// example, 16 slots use shift 28 and give homes 0..15.
size_t EntryTable::Home(uint32_t hash) const {
  // The name hash is weak in its low bits; a multiplicative mix spreads it over the table.
  return static_cast<size_t>((hash * 2654435769u) >> shift_);
}

size_t EntryTable::Probe(const std::string& name, uint32_t hash) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = Home(hash);; i = (i + 1) & mask) {
    uint32_t slot = slots_[i];
    // An empty slot ends the probe, and the half-full rule guarantees that one exists.
    if (slot == 0) return i;
    if (hashes_[slot - 1] == hash && EqualsNoCase(entries_[slot - 1].name, name)) return i;
  }
}

void EntryTable::Grow(size_t wanted) {
  // At most half full: probes stay short.
  size_t slots = 16;
  int shift = 28;
  // Example: wanted 9 needs 18 slots, so the table gets 32 slots with shift 27.
  while (slots < wanted * 2) {
    slots *= 2;
    --shift;
  }
  if (slots <= slots_.size()) return;
  slots_.assign(slots, 0);
  shift_ = shift;
  size_t mask = slots - 1;
  for (size_t k = 0; k < entries_.size(); ++k) {
    // Rehashing uses the stored hashes, and entry positions do not change, so only slots_ is
    // rebuilt.
    size_t i = Home(hashes_[k]);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(k + 1);
  }
}

void EntryTable::Reserve(size_t count) {
  entries_.reserve(count);
  hashes_.reserve(count);
  Grow(count);
}

void EntryTable::Clear() {
  entries_.clear();
  hashes_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
}

const ArchiveEntry* EntryTable::Find(const std::string& name) const {
  if (entries_.empty()) return nullptr;
  uint32_t slot = slots_[Probe(name, Hash(name))];
  return slot == 0 ? nullptr : &entries_[slot - 1];
}

bool EntryTable::InsertIfAbsent(ArchiveEntry&& entry) {
  // Growing comes before probing because Grow rebuilds slots_ and would invalidate the probed
  // slot.
  if (slots_.empty() || (entries_.size() + 1) * 2 > slots_.size()) Grow(entries_.size() + 1);
  uint32_t hash = Hash(entry.name);
  size_t i = Probe(entry.name, hash);
  if (slots_[i] != 0) return false;
  entries_.push_back(std::move(entry));
  hashes_.push_back(hash);
  slots_[i] = static_cast<uint32_t>(entries_.size());
  return true;
}

void EntryTable::InsertOrAssign(ArchiveEntry entry) {
  if (slots_.empty() || (entries_.size() + 1) * 2 > slots_.size()) Grow(entries_.size() + 1);
  uint32_t hash = Hash(entry.name);
  size_t i = Probe(entry.name, hash);
  if (slots_[i] != 0) {
    // The hash ignores case, so a replacement whose stored name differs only in case keeps the
    // stored hash valid.
    entries_[slots_[i] - 1] = std::move(entry);
    return;
  }
  entries_.push_back(std::move(entry));
  hashes_.push_back(hash);
  slots_[i] = static_cast<uint32_t>(entries_.size());
}

bool EntryTable::Erase(const std::string& name, ArchiveEntry& removed) {
  if (entries_.empty()) return false;
  size_t i = Probe(name, Hash(name));
  if (slots_[i] == 0) return false;
  size_t position = slots_[i] - 1;
  removed = std::move(entries_[position]);
  // Backward-shift deletion: later members of the probe run move up so that no search stops
  // early at the freed slot.
  size_t mask = slots_.size() - 1;
  slots_[i] = 0;
  for (size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    size_t home = Home(hashes_[slots_[j] - 1]);
    // The member at j may move to the hole at i unless its home lies cyclically in (i, j].
    bool homeInRange = (i < j) ? (home > i && home <= j) : (home > i || home <= j);
    if (!homeInRange) {
      slots_[i] = slots_[j];
      slots_[j] = 0;
      i = j;
    }
  }
  // The last entry fills the freed position.
  size_t last = entries_.size() - 1;
  // Moving the last entry keeps entries_ dense. Its slot is found by probing from its home for the
  // value last + 1, then relabelled.
  if (position != last) {
    size_t k = Home(hashes_[last]);
    while (slots_[k] != last + 1) k = (k + 1) & mask;
    slots_[k] = static_cast<uint32_t>(position + 1);
    entries_[position] = std::move(entries_[last]);
    hashes_[position] = hashes_[last];
  }
  entries_.pop_back();
  hashes_.pop_back();
  return true;
}

bool EntryTable::Less(const ArchiveEntry* a, const ArchiveEntry* b) const {
  // Both pointers must point into this table's entries_, because their positions select the
  // hashes.
  uint32_t x = hashes_[static_cast<size_t>(a - entries_.data())];
  uint32_t y = hashes_[static_cast<size_t>(b - entries_.data())];
  // Example: hashes 101 and 52 fall in buckets 1 and 2, so 101 comes first.
  if (x % kIndexBuckets != y % kIndexBuckets) return x % kIndexBuckets < y % kIndexBuckets;
  if (x != y) return x < y;
  return LessNoCase(a->name, b->name);
}

std::vector<const ArchiveEntry*> EntryTable::Ordered() const {
  std::vector<const ArchiveEntry*> all;
  all.reserve(entries_.size());
  for (const ArchiveEntry& entry : entries_) all.push_back(&entry);
  std::sort(all.begin(), all.end(),
            [this](const ArchiveEntry* a, const ArchiveEntry* b) { return Less(a, b); });
  return all;
}

}  // namespace storage

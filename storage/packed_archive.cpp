#include "storage/packed_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "platform/ascii_text.h"
#include "platform/file_copy.h"
#include "platform/message_box.h"
#include "platform/process_info.h"
#include "platform/system_error.h"
#include "storage/compressed_block.h"
#include "storage/packing_swap.h"

namespace storage {

using platform::ScopedLock;

namespace {

constexpr const char* kLockOwner = "PackedArchive";
constexpr uint64_t kOffsetRange = uint64_t{1} << 32;

using platform::LowerAscii;

std::string WithSlash(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// Uncompressed size of a block the reader may trust: a plausible block whose size still fits the
// signed 32-bit counts of a stream; 0 for anything else.
uint32_t TrustedUncompressedSize(const uint8_t* bytes, size_t length) {
  if (!storage::IsPlausibleBlock(bytes, length)) return 0;
  uint32_t size = storage::BlockUncompressedSize(bytes, length);
  return size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? 0 : size;
}

// A data file's failure: the player has always been shown it without a path, so the path goes
// into the context only.
platform::Status DataFileFailure(platform::SystemError error, std::string context) {
  return platform::Status::Failure(platform::Status::FromSystem(error).kind(), error, {},
                                   std::move(context));
}

// A failure no system call caused: nothing for the player to read.
platform::Status Refusal(platform::StatusKind kind, std::string subject, std::string context) {
  return platform::Status::Failure(kind, platform::ErrnoError(0), std::move(subject),
                                   std::move(context));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DataFileManager

DataFileManager& DataFileManager::Instance() {
  // A function-local static is created once even when first uses race.
  static DataFileManager manager;
  return manager;
}

uint32_t DataFileManager::EnsureBuffer(const uint8_t* block, size_t length) {
  uint32_t needed = storage::BlockUncompressedSize(block, length);
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[needed ? needed : 1]);
    capacity_ = buffer_ ? needed : 0;
    return capacity_;
  }
  if (needed > capacity_) {
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[needed]);
    if (grown) {
      buffer_ = std::move(grown);
      capacity_ = needed;
    }
    return capacity_;
  }
  return needed;
}

// ---------------------------------------------------------------------------------------------
// PackedFile

PackedFile::PackedFile(PackedArchive* owner, std::shared_ptr<platform::File> dataFile,
                       std::string name, bool readOnly, uint32_t offset, uint32_t size)
    : owner_(owner),
      dataFile_(std::move(dataFile)),
      name_(std::move(name)),
      readOnly_(readOnly),
      size_(size),
      offset_(offset) {
  SetTypeName("KPackingFile");
}

PackedFile::~PackedFile() {
  if (!committed_ && owner_ != nullptr) {
    // A writer that never wrote a byte is abandoned, not an empty file: an empty entry is made
    // only by an explicit Commit of 0 bytes.
    if (readOnly_ || size_ > 0) {
      // A destructor has no one to tell; a caller that must know commits explicitly.
      owner_->Commit(this, size_, writeBuffer_.data()).IgnoreError();
    } else {
      owner_->ForgetPendingWrite(this);
    }
  }
  view_.Unmap();
}

bool PackedFile::IsValid() { return dataFile_ != nullptr && dataFile_->IsOpen(); }

bool PackedFile::IsReadable() {
  if (!readOnly_ || size_ == 0) return true;
  if (!IsValid() || !view_.IsMapped()) return false;  // the range lies outside its data file
  const uint8_t* p = view_.data();
  if (!storage::HasBlockHeader(p, size_)) return true;
  if (TrustedUncompressedSize(p, size_) > 0) return true;  // a failed inflate reads short
  // A block that announces nothing, or a size it cannot hold: only a real empty block passes.
  return storage::BlockUncompressedSize(p, size_) == 0 &&
         storage::DecompressBlock(p, size_, nullptr, 0);
}

int32_t PackedFile::Read(void* buffer, int32_t count) {
  if (!IsValid() || count <= 0 || buffer == nullptr) return 0;
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(count), size_ - position_);
  if (n == 0) return 0;
  if (!readOnly_) {
    // A file being written reads back what was written so far.
    std::memcpy(buffer, writeBuffer_.data() + position_, n);
    position_ += n;
    return static_cast<int32_t>(n);
  }
  if (!view_.IsMapped()) return 0;
  const uint8_t* p = view_.data() + position_;
  uint32_t remaining = size_ - position_;
  if (storage::HasBlockHeader(p, remaining)) {
    // A block is always taken whole, even when it is longer than its content and the caller
    // asked for GetSize() bytes: cutting it at the count could never decompress.
    n = remaining;
    uint32_t uncompressed = TrustedUncompressedSize(p, n);
    // The caller's room is `count` bytes: a block that would not fit is not delivered.
    if (uncompressed == 0 || uncompressed > static_cast<uint32_t>(count)) return 0;
    DataFileManager& manager = DataFileManager::Instance();
    std::lock_guard<std::mutex> guard(manager.BufferMutex());
    uint32_t capacity = manager.EnsureBuffer(p, n);
    if (capacity < uncompressed) return 0;
    if (!storage::DecompressBlock(p, n, manager.Buffer(), capacity)) return 0;
    std::memcpy(buffer, manager.Buffer(), uncompressed);
    position_ += n;
    return static_cast<int32_t>(uncompressed);
  }
  std::memcpy(buffer, p, n);
  position_ += n;
  return static_cast<int32_t>(n);
}

int32_t PackedFile::Write(const void* buffer, int32_t count) {
  if (readOnly_ || !IsValid() || count <= 0 || buffer == nullptr) return 0;
  uint64_t end = uint64_t{position_} + static_cast<uint32_t>(count);
  if (end >= kOffsetRange) return 0;
  if (writeBuffer_.size() < end) {
    try {
      writeBuffer_.resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  std::memcpy(writeBuffer_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = static_cast<uint32_t>(end);
  if (size_ < position_) size_ = position_;
  return count;
}

uint32_t PackedFile::Seek(int32_t offset, platform::SeekOrigin origin) {
  if (!IsValid()) return 0xFFFFFFFFu;
  int64_t position = position_;
  switch (origin) {
    case platform::SeekOrigin::Start: position = offset; break;
    case platform::SeekOrigin::Current: position += offset; break;
    case platform::SeekOrigin::End: position = size_; break;  // the offset is not applied
  }
  position = std::clamp<int64_t>(position, 0, size_);
  position_ = static_cast<uint32_t>(position);
  return position_;
}

uint32_t PackedFile::Tell() { return dataFile_ ? position_ : 0; }

uint32_t PackedFile::GetSize() { return readOnly_ ? GetUncompressedSizeFor(size_) : size_; }

uint32_t PackedFile::GetUncompressedSizeFor(uint32_t storedSize) {
  if (!view_.IsMapped()) return 0;
  if (storedSize > 12 &&
      storage::HasBlockHeader(view_.data(), std::min<size_t>(storedSize, view_.size()))) {
    // A block whose announced size cannot be true reads as nothing.
    return TrustedUncompressedSize(view_.data(), std::min<size_t>(storedSize, view_.size()));
  }
  return size_;
}

uint32_t PackedFile::GetUncompressedSize() { return GetUncompressedSizeFor(GetSize()); }

// ---------------------------------------------------------------------------------------------
// PackedArchive: names and map

bool PackedArchive::Key::operator<(const Key& other) const {
  if (hash != other.hash) return hash < other.hash;
  return lowered < other.lowered;
}

PackedArchive::Key PackedArchive::MakeKey(const std::string& name) {
  Key key{0, name};
  for (char& c : key.lowered) {
    c = LowerAscii(c);
    key.hash = key.hash * 31u + static_cast<uint8_t>(c);
  }
  return key;
}

// ---------------------------------------------------------------------------------------------
// PackedArchive::EntryTable

namespace {

using platform::EqualsNoCase;
using platform::LessNoCase;

}  // namespace

uint32_t PackedArchive::EntryTable::Hash(const std::string& name) {
  uint32_t hash = 0;
  for (char c : name) hash = hash * 31u + static_cast<uint8_t>(LowerAscii(c));
  return hash;
}

size_t PackedArchive::EntryTable::Home(uint32_t hash) const {
  // The name hash is weak in its low bits; a multiplicative mix spreads it over the table.
  return static_cast<size_t>((hash * 2654435769u) >> shift_);
}

size_t PackedArchive::EntryTable::Probe(const std::string& name, uint32_t hash) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = Home(hash);; i = (i + 1) & mask) {
    uint32_t slot = slots_[i];
    if (slot == 0) return i;
    if (hashes_[slot - 1] == hash && EqualsNoCase(entries_[slot - 1].name, name)) return i;
  }
}

void PackedArchive::EntryTable::Grow(size_t wanted) {
  // At most half full: probes stay short.
  size_t slots = 16;
  int shift = 28;
  while (slots < wanted * 2) {
    slots *= 2;
    --shift;
  }
  if (slots <= slots_.size()) return;
  slots_.assign(slots, 0);
  shift_ = shift;
  size_t mask = slots - 1;
  for (size_t k = 0; k < entries_.size(); ++k) {
    size_t i = Home(hashes_[k]);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(k + 1);
  }
}

void PackedArchive::EntryTable::Reserve(size_t count) {
  entries_.reserve(count);
  hashes_.reserve(count);
  Grow(count);
}

void PackedArchive::EntryTable::Clear() {
  entries_.clear();
  hashes_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
}

const PackedArchive::Entry* PackedArchive::EntryTable::Find(const std::string& name) const {
  if (entries_.empty()) return nullptr;
  uint32_t slot = slots_[Probe(name, Hash(name))];
  return slot == 0 ? nullptr : &entries_[slot - 1];
}

bool PackedArchive::EntryTable::InsertIfAbsent(Entry&& entry) {
  if (slots_.empty() || (entries_.size() + 1) * 2 > slots_.size()) Grow(entries_.size() + 1);
  uint32_t hash = Hash(entry.name);
  size_t i = Probe(entry.name, hash);
  if (slots_[i] != 0) return false;
  entries_.push_back(std::move(entry));
  hashes_.push_back(hash);
  slots_[i] = static_cast<uint32_t>(entries_.size());
  return true;
}

void PackedArchive::EntryTable::InsertOrAssign(Entry entry) {
  if (slots_.empty() || (entries_.size() + 1) * 2 > slots_.size()) Grow(entries_.size() + 1);
  uint32_t hash = Hash(entry.name);
  size_t i = Probe(entry.name, hash);
  if (slots_[i] != 0) {
    entries_[slots_[i] - 1] = std::move(entry);
    return;
  }
  entries_.push_back(std::move(entry));
  hashes_.push_back(hash);
  slots_[i] = static_cast<uint32_t>(entries_.size());
}

bool PackedArchive::EntryTable::Erase(const std::string& name, Entry& removed) {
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

bool PackedArchive::EntryTable::Less(const Entry* a, const Entry* b) const {
  uint32_t x = hashes_[static_cast<size_t>(a - entries_.data())];
  uint32_t y = hashes_[static_cast<size_t>(b - entries_.data())];
  if (x % kBuckets != y % kBuckets) return x % kBuckets < y % kBuckets;
  if (x != y) return x < y;
  return LessNoCase(a->name, b->name);
}

std::vector<const PackedArchive::Entry*> PackedArchive::EntryTable::Ordered() const {
  std::vector<const Entry*> all;
  all.reserve(entries_.size());
  for (const Entry& entry : entries_) all.push_back(&entry);
  std::sort(all.begin(), all.end(), [this](const Entry* a, const Entry* b) { return Less(a, b); });
  return all;
}

// ---------------------------------------------------------------------------------------------
// PackedArchive

PackedArchive::PackedArchive(platform::Env& env, std::string rootDirectory)
    : lock_(kLockOwner), env_(env) {
  root_ =
      WithSlash(rootDirectory.empty() ? platform::CurrentDirectory() : std::move(rootDirectory));
}

PackedArchive::~PackedArchive() {
  index_.Clear();
  // Files still being written outlive us without storing anything.
  for (auto& bucket : pending_) {
    for (auto& [key, file] : bucket) file->owner_ = nullptr;
    bucket.clear();
  }
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  for (HandleSet& set : handleSets_) CloseHandleSet(set);
  handleSets_.clear();
}

const PackedArchive::Entry* PackedArchive::Find(const std::string& name) const {
  return index_.Find(name);
}

void PackedArchive::InsertEntry(const Entry& entry) { index_.InsertOrAssign(entry); }

bool PackedArchive::FindEntry(const std::string& name, Entry& entry) const {
  const Entry* found = Find(name);
  if (found) entry = *found;
  return found != nullptr;
}

std::vector<PackedArchive::Entry> PackedArchive::Entries() const {
  std::vector<Entry> all;
  all.reserve(index_.Size());
  for (const Entry* entry : index_.Ordered()) all.push_back(*entry);
  return all;
}

size_t PackedArchive::EntryCount() const { return index_.Size(); }

std::string PackedArchive::GetFullPath(const std::string& name) { return root_ + name; }

std::string PackedArchive::GetRoot() { return root_; }

bool PackedArchive::IsReady() { return true; }

bool PackedArchive::Exists(const std::string& name) { return Find(name) != nullptr; }

bool PackedArchive::IsAbsent(const std::string& name) { return !Exists(name); }

uint32_t PackedArchive::GetFileSize(const std::string& name) {
  const Entry* entry = Find(name);
  return entry ? entry->size : 0;
}

void PackedArchive::Enumerate(FileHandler& handler) {
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  // Names are taken first so that a handler that changes the index cannot break the walk.
  std::vector<std::string> names;
  names.reserve(index_.Size());
  for (const Entry* entry : index_.Ordered()) names.push_back(entry->name);
  for (const std::string& name : names) {
    if (!handler.OnFile(name)) break;
  }
}

bool PackedArchive::MakeRoot(const std::string& path) {
  root_ = WithSlash(path);
  bool existed = env_.IsFolder(path);
  return env_.CreateFolders(path).ok() && !existed;
}

bool PackedArchive::RemoveDirectory(const std::string& path) {
  std::string folder = path;
  if (folder.empty() || (folder.back() != '/' && folder.back() != '\\')) folder += '/';
  std::vector<std::string> names;
  // A folder that cannot be listed has no entries to release; removing it says whether it was.
  env_.ListFiles(folder, "*", names).IgnoreError();
  for (const std::string& name : names) {
    Entry removed;
    if (!index_.Erase(name, removed)) continue;
    // The range is not handed out again, and it keeps the end of data where it was: the index
    // on disk may still refer to it.
    released_[removed.dataFile].push_back({removed.offset, removed.size});
  }
  return env_.RemoveFolder(folder).ok();
}

bool PackedArchive::Remove(const std::string& name) {
  Entry removed;
  if (!index_.Erase(name, removed)) return false;
  int i = removed.dataFile;
  released_[i].push_back({removed.offset, removed.size});
  MergeExtents(i);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Loading and free space

platform::Status PackedArchive::OpenArchive() {
  indexFileName_ = storage::kIndexFileName;
  dataFileBaseName_ = storage::kDataFileBaseName;
  storage::ArchiveFiles files{root_, indexFileName_, dataFileBaseName_};
  // An interrupted swap is finished (or undone) before the index is trusted; when that cannot
  // be done, opening fails rather than appending over data that some index refers to.
  if (platform::Status recovered = storage::RecoverArchiveFiles(env_, files); !recovered.ok()) {
    return recovered;
  }
  // With the swap recovered nothing refers to a ".new" file any more: what is left is from a
  // repacking run or an index rewrite that was killed, and would only take disk space.
  storage::DeleteNewFiles(env_, files);
  if (platform::Status loaded = LoadIndex(); !loaded.ok()) return loaded;
  BuildFreeLists();
  return platform::Status::Ok();
}

platform::Status PackedArchive::LoadIndex() {
  index_.Clear();
  std::string path = root_ + indexFileName_;
  if (!env_.Exists(path)) return platform::Status::Ok();  // a new, empty archive
  std::string bytes;
  // An index that exists but cannot be read is not an empty archive: treating it as one would
  // let new files overwrite the data it describes.
  if (platform::Status read = env_.ReadWholeFile(path, bytes); !read.ok()) return read;
  storage::IndexReader reader(bytes);
  storage::IndexRecord record;
  // A record takes at least 10 bytes; most names are far longer. Reserving for a guess keeps
  // the table from being rebuilt over and over while a large index loads.
  index_.Reserve(bytes.size() / 32);
  while (reader.Next(record)) {
    Entry entry;
    entry.dataFile = static_cast<uint16_t>(storage::DataFileNumber(record.name) - 1);
    entry.offset = record.offset;
    entry.size = record.size;
    entry.name = std::move(record.name);
    index_.InsertIfAbsent(std::move(entry));  // the first record of a name stands
  }
  return platform::Status::Ok();
}

void PackedArchive::AppendCorrupted(const std::string& name) {
  platform::File file;
  if (!env_.Open(root_ + "corrupted.txt", platform::File::Mode::OpenOrCreate, file).ok()) return;
  file.Seek(0, platform::SeekOrigin::End);
  std::string line = name + "\n";
  file.Write(line.data(), line.size());
}

void PackedArchive::BuildFreeLists() {
  std::array<std::vector<const Entry*>, storage::kDataFileCount> perFile;
  // An empty entry covers no bytes: it neither overlaps nor bounds anything, wherever it points.
  for (const Entry& entry : index_.All()) {
    if (entry.size > 0) perFile[entry.dataFile].push_back(&entry);
  }
  for (int i = 0; i < dataFileCount_; ++i) {
    usable_[i].clear();
    released_[i].clear();
    auto& entries = perFile[i];
    // By offset; entries at the same offset keep the index's order, so that overlaps are named
    // in "corrupted.txt" in the same order whatever the table's layout.
    std::sort(entries.begin(), entries.end(), [this](const Entry* a, const Entry* b) {
      if (a->offset != b->offset) return a->offset < b->offset;
      return index_.Less(a, b);
    });
    if (entries.empty()) continue;
    // The gaps come in offset order and never overlap, so one merge at the end gives what
    // merging after each would, without sorting the list again for every gap.
    if (entries[0]->offset > 0) usable_[i].push_back({0, entries[0]->offset});
    // Gaps are measured from the furthest end seen so far, not from the previous entry: an entry
    // lying inside a larger one must not open a "free" gap inside the larger one.
    uint64_t furthestEnd = uint64_t{entries[0]->offset} + entries[0]->size;
    const Entry* furthest = entries[0];
    for (size_t k = 1; k < entries.size(); ++k) {
      const Entry* q = entries[k];
      if (q->offset < furthestEnd) {
        AppendCorrupted(furthest->name);
        AppendCorrupted(q->name);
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
    MergeExtents(i);
  }
  freeListsBuilt_ = true;
  RecomputeEnds();
}

void PackedArchive::MergeExtents(int i) {
  auto& list = usable_[i];
  std::stable_sort(list.begin(), list.end(),
                   [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  size_t k = 0;
  while (k + 1 < list.size()) {
    uint64_t end = uint64_t{list[k].offset} + list[k].size;
    if (list[k + 1].offset < end) {
      platform::ShowMessageBox("Packing error! (#3)", "Error", platform::BoxButtons::Ok,
                               platform::BoxIcon::Error);
      return;
    }
    if (list[k + 1].offset == end) {
      list[k].size += list[k + 1].size;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    } else {
      ++k;
    }
  }
}

void PackedArchive::RecomputeEnds() {
  endOfData_.fill(0);
  for (const Entry& entry : index_.All()) {
    if (entry.size == 0) continue;  // covers no bytes
    uint64_t end = uint64_t{entry.offset} + entry.size;
    endOfData_[entry.dataFile] = std::max(endOfData_[entry.dataFile], end);
  }
  for (int i = 0; i < dataFileCount_; ++i) {
    // Released ranges count as data until the next load: the index on disk may still name them,
    // so appends must not start inside them.
    for (const Extent& extent : released_[i]) {
      endOfData_[i] = std::max(endOfData_[i], uint64_t{extent.offset} + extent.size);
    }
    auto& list = usable_[i];
    uint64_t end = endOfData_[i];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [end](const Extent& e) { return e.offset >= end; }),
               list.end());
  }
}

bool PackedArchive::Allocate(int i, uint32_t count, uint32_t& offset) {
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

uint64_t PackedArchive::GetTotalFreeSpace() {
  if (!freeListsBuilt_) return 0;
  uint64_t total = 0;
  for (const auto& list : usable_) {
    for (const Extent& extent : list) total += extent.size;
  }
  return total;
}

uint64_t PackedArchive::GetTotalDataSize() {
  uint64_t total = 0;
  for (const Entry& entry : index_.All()) total += entry.size;
  return total;
}

std::vector<PackedArchive::Extent> PackedArchive::UsableExtents(int i) const {
  return (i >= 0 && i < dataFileCount_) ? usable_[i] : std::vector<Extent>{};
}

std::vector<PackedArchive::Extent> PackedArchive::ReleasedExtents(int i) const {
  return (i >= 0 && i < dataFileCount_) ? released_[i] : std::vector<Extent>{};
}

uint64_t PackedArchive::EndOfData(int i) const {
  return (i >= 0 && i < dataFileCount_) ? endOfData_[i] : 0;
}

// ---------------------------------------------------------------------------------------------
// Handles

void PackedArchive::CloseHandleSet(HandleSet& set) {
  for (auto& handle : set.handles) {
    if (handle && handle->IsOpen()) handle->Sync();
    // Files and calls still holding the handle keep it open until they let go.
    handle.reset();
  }
}

platform::Status PackedArchive::GetDataFile(const std::string& name,
                                            std::shared_ptr<platform::File>& handle) {
  handle.reset();
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  std::thread::id self = std::this_thread::get_id();
  auto it = std::find_if(handleSets_.begin(), handleSets_.end(),
                         [self](const HandleSet& set) { return set.thread == self; });
  if (it != handleSets_.end()) {
    std::rotate(it, it + 1, handleSets_.end());  // most recently used goes last
  } else {
    handleSets_.push_back(HandleSet{self, {}});
    while (static_cast<int>(handleSets_.size()) > maxHandleSets_) {
      CloseHandleSet(handleSets_.front());
      handleSets_.erase(handleSets_.begin());
    }
  }
  HandleSet& set = handleSets_.back();
  int i = storage::DataFileNumber(name) - 1;
  if (!set.handles[i]) {
    std::string path = root_ + storage::DataFileName(dataFileBaseName_, i + 1);
    auto file = std::make_shared<platform::File>();
    // Never truncating: an existing data file is opened as it is, a missing one created empty.
    if (!env_.Open(path, platform::File::Mode::ReadWrite, *file).ok()) {
      platform::Status created = env_.Open(path, platform::File::Mode::OpenOrCreate, *file);
      if (!created.ok()) return DataFileFailure(created.error(), "open " + path);
    }
    set.handles[i] = std::move(file);
    RecomputeEnds();
  }
  handle = set.handles[i];
  return platform::Status::Ok();
}

size_t PackedArchive::HandleSetCount() {
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  return handleSets_.size();
}

bool PackedArchive::HasHandleSet(std::thread::id thread) {
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  return std::any_of(handleSets_.begin(), handleSets_.end(),
                     [thread](const HandleSet& set) { return set.thread == thread; });
}

// ---------------------------------------------------------------------------------------------
// Opening and storing

std::unique_ptr<Stream> PackedArchive::Open(const std::string& name, OpenMode mode) {
  std::unique_ptr<PackedFile> file;
  OpenEntry(name, mode, file).IgnoreError();  // null tells the failure; OpenEntry tells why
  return file;
}

platform::Status PackedArchive::OpenEntry(const std::string& name, OpenMode mode,
                                          std::unique_ptr<PackedFile>& file) {
  file.reset();
  std::shared_ptr<platform::File> handle;
  if (platform::Status opened = GetDataFile(name, handle); !opened.ok()) return opened;
  const Entry* entry = Find(name);
  if (entry && mode == OpenMode::Read) {
    std::unique_ptr<PackedFile> found(
        new PackedFile(this, handle, name, true, entry->offset, entry->size));
    // A range outside the data file is never mapped: such an entry reads 0 bytes. A range
    // inside it that cannot be mapped is a failure of the system, not a damaged entry.
    const int64_t fileSize = handle->Size();
    const bool inside =
        fileSize >= 0 && uint64_t{entry->offset} + entry->size <= static_cast<uint64_t>(fileSize);
    if (inside && entry->size > 0) {
      platform::Status mapped = env_.Map(*handle, entry->offset, entry->size, false, found->view_);
      if (!mapped.ok()) {
        return platform::Status::Failure(mapped.kind(), mapped.error(), handle->AdmittedPath(),
                                         "map " + name);
      }
    }
    file = std::move(found);
    return platform::Status::Ok();
  }
  if (mode == OpenMode::Read) return Refusal(platform::StatusKind::NotFound, name, "no entry");
  Key key = MakeKey(name);
  auto& bucket = pending_[key.hash % kBuckets];
  if (bucket.count(key)) return Refusal(platform::StatusKind::Refused, name, "pending write");
  // A name the index cannot record is refused now rather than lost when the index is saved: too
  // long for its length byte, or holding a 0 byte, where reading the index would cut it.
  if (name.size() > storage::kMaxStoredNameLength || name.find('\0') != std::string::npos) {
    return Refusal(platform::StatusKind::Refused, name, "name");
  }
  // Writing over an existing name starts an empty file that replaces the entry when committed.
  file.reset(new PackedFile(this, handle, name, false, 0, 0));
  bucket.emplace(std::move(key), file.get());
  return platform::Status::Ok();
}

void PackedArchive::ForgetPendingWrite(PackedFile* file) {
  Key key = MakeKey(file->name_);
  auto& bucket = pending_[key.hash % kBuckets];
  auto it = bucket.find(key);
  if (it != bucket.end() && it->second == file) bucket.erase(it);
}

platform::Status PackedArchive::Commit(Stream* stream, uint32_t count, const void* bytes) {
  auto* file = dynamic_cast<PackedFile*>(stream);
  if (file == nullptr || file->owner_ != this) {
    return Refusal(platform::StatusKind::Refused, {}, "not this archive's file");
  }
  if (file->readOnly_) return platform::Status::Ok();
  ForgetPendingWrite(file);
  const std::string& name = file->name_;
  int i = storage::DataFileNumber(name) - 1;
  if (count == 0) {
    // An empty file is an entry of size 0: it occupies no bytes, so it needs no space and its
    // offset (0) is never taken for a range.
    Remove(name);
    file->committed_ = true;
    file->offset_ = 0;
    InsertEntry(Entry{name, 0, 0, static_cast<uint16_t>(i)});
    return platform::Status::Ok();
  }
  if (bytes == nullptr) return Refusal(platform::StatusKind::Refused, name, "no bytes");
  std::shared_ptr<platform::File> handle;
  if (platform::Status opened = GetDataFile(name, handle); !opened.ok()) return opened;
  Remove(name);
  file->committed_ = true;

  uint32_t offset = 0;
  if (Allocate(i, count, offset)) {
    file->offset_ = offset;
    if (handle->WriteAt(offset, bytes, count) != static_cast<int64_t>(count)) {
      return DataFileFailure(handle->LastError(), "write " + handle->AdmittedPath());
    }
    InsertEntry(Entry{name, count, offset, static_cast<uint16_t>(i)});
    return platform::Status::Ok();
  }

  uint64_t end = endOfData_[i];
  if (end + count > kOffsetRange) {
    return Refusal(platform::StatusKind::NoSpace, name, "past the 32-bit offsets");
  }
  const auto* data = static_cast<const uint8_t*>(bytes);
  for (uint32_t done = 0; done < count;) {
    uint32_t piece = std::min(count - done, kAppendPieceSize);
    if (handle->WriteAt(end + done, data + done, piece) != static_cast<int64_t>(piece)) {
      return DataFileFailure(handle->LastError(), "write " + handle->AdmittedPath());
    }
    done += piece;
  }
  // The bytes start for the disk now, without waiting for them: nothing on disk names them until
  // SaveIndex, which flushes every data file before it writes the index. A wait here cost an
  // update of a few thousand files seconds of disk round trips.
  platform::StartWriteback(*handle, end, count);
  file->offset_ = static_cast<uint32_t>(end);
  InsertEntry(Entry{name, count, static_cast<uint32_t>(end), static_cast<uint16_t>(i)});
  RecomputeEnds();
  return platform::Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// Saving

platform::Status PackedArchive::SaveIndex() {
  std::string path = root_ + indexFileName_;
  if (EntryCount() == 0) return Refusal(platform::StatusKind::Refused, path, "empty index");
  std::string newPath = path + ".new";
  std::string oldPath = path + ".old";

  // The bytes the new index describes reach the disk before the index that describes them.
  {
    ScopedLock guard(lock_, kLockOwner, __LINE__);
    for (HandleSet& set : handleSets_) {
      for (auto& handle : set.handles) {
        if (handle && handle->IsOpen() && !handle->Sync()) {
          return DataFileFailure(handle->LastError(), "sync " + handle->AdmittedPath());
        }
      }
    }
  }

  storage::IndexWriter writer;
  for (const Entry* entry : index_.Ordered())
    writer.Append(entry->name, entry->offset, entry->size);

  env_.ClearAttributes(newPath).IgnoreError();
  env_.Remove(newPath).IgnoreError();  // usually there is none
  platform::File out;
  if (platform::Status created = env_.Open(newPath, platform::File::Mode::Create, out);
      !created.ok()) {
    return created;
  }
  const std::string& bytes = writer.Bytes();
  if (out.Write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()) || !out.Sync()) {
    platform::Status failed = platform::Status::FromSystem(out.LastError(), newPath, "write");
    out.Close();
    env_.Remove(newPath).IgnoreError();
    return failed;
  }
  out.Close();

  // The backup is a copy, so "data.000" itself is replaced in one atomic step and is never
  // missing; a failed copy only costs the backup.
  env_.ClearAttributes(oldPath).IgnoreError();
  env_.Remove(oldPath).IgnoreError();
  std::string previous;
  if (env_.Exists(path) && env_.ReadWholeFile(path, previous).ok()) {
    env_.WriteWholeFile(oldPath, previous, true).IgnoreError();
  }
  if (platform::Status renamed = env_.Rename(newPath, path); !renamed.ok()) {
    env_.Remove(newPath).IgnoreError();
    return renamed;
  }
  // Until the folder is flushed a power loss may bring the previous index back.
  return env_.SyncFolder(root_);
}

platform::Status PackedArchive::CloseAll(bool saveIndex) {
  platform::Status result = saveIndex ? SaveIndex() : platform::Status::Ok();
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  for (HandleSet& set : handleSets_) CloseHandleSet(set);
  handleSets_.clear();
  return result;
}

}  // namespace storage

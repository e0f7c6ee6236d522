#include "storage/packed_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "platform/ascii_text.h"
#include "platform/file_copy.h"
#include "platform/process_info.h"
#include "platform/system_error.h"
#include "storage/compressed_block.h"
#include "storage/decompression_buffer.h"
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

// A failure no system call caused: nothing for the player to read.
platform::Status Refusal(platform::StatusKind kind, std::string subject, std::string context) {
  return platform::Status::Failure(kind, platform::ErrnoError(0), std::move(subject),
                                   std::move(context));
}

}  // namespace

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
    DecompressionBuffer& manager = DecompressionBuffer::Instance();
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
  handles_.CloseAll();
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
    space_.Release(removed.dataFile, {removed.offset, removed.size});
  }
  return env_.RemoveFolder(folder).ok();
}

bool PackedArchive::Remove(const std::string& name) {
  Entry removed;
  if (!index_.Erase(name, removed)) return false;
  int i = removed.dataFile;
  space_.Release(i, {removed.offset, removed.size});
  space_.Merge(i);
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
  space_.Build(index_, [this](const std::string& name) { AppendCorrupted(name); });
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

uint64_t PackedArchive::GetTotalFreeSpace() { return space_.TotalFree(); }

uint64_t PackedArchive::GetTotalDataSize() {
  uint64_t total = 0;
  for (const Entry& entry : index_.All()) total += entry.size;
  return total;
}

std::vector<PackedArchive::Extent> PackedArchive::UsableExtents(int i) const {
  return (i >= 0 && i < storage::kDataFileCount) ? space_.Usable(i) : std::vector<Extent>{};
}

std::vector<PackedArchive::Extent> PackedArchive::ReleasedExtents(int i) const {
  return (i >= 0 && i < storage::kDataFileCount) ? space_.Released(i) : std::vector<Extent>{};
}

uint64_t PackedArchive::EndOfData(int i) const {
  return (i >= 0 && i < storage::kDataFileCount) ? space_.EndOfData(i) : 0;
}

// ---------------------------------------------------------------------------------------------
// Handles

platform::Status PackedArchive::GetDataFile(const std::string& name,
                                            std::shared_ptr<platform::File>& handle) {
  const int i = storage::DataFileNumber(name) - 1;
  return handles_.Acquire(
      i,
      [&](platform::File& file) {
        std::string path = root_ + storage::DataFileName(dataFileBaseName_, i + 1);
        // Never truncating: an existing data file is opened as it is, a missing one created empty.
        if (!env_.Open(path, platform::File::Mode::ReadWrite, file).ok()) {
          platform::Status created = env_.Open(path, platform::File::Mode::OpenOrCreate, file);
          if (!created.ok()) return DataFileFailure(created.error(), "open " + path);
        }
        space_.RecomputeEnds(index_);
        return platform::Status::Ok();
      },
      handle);
}

size_t PackedArchive::HandleSetCount() { return handles_.Count(); }

bool PackedArchive::HasHandleSet(std::thread::id thread) { return handles_.Has(thread); }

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
  auto& bucket = pending_[key.hash % kIndexBuckets];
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
  auto& bucket = pending_[key.hash % kIndexBuckets];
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
  if (platform::Status reserved = ReserveRoom(name, i, count, offset); !reserved.ok()) {
    return reserved;
  }
  file->offset_ = offset;
  if (platform::Status written = WriteRoom(*handle, offset, bytes, count); !written.ok()) {
    space_.Unreserve(i, {offset, count}, index_);
    return written;
  }
  RecordEntry(name, i, offset, count, *handle);
  return platform::Status::Ok();
}

platform::Status PackedArchive::ReserveRoom(const std::string& name, int i, uint32_t count,
                                            uint32_t& offset) {
  if (!space_.Reserve(i, count, offset)) {
    return Refusal(platform::StatusKind::NoSpace, name, "past the 32-bit offsets");
  }
  return platform::Status::Ok();
}

platform::Status PackedArchive::WriteRoom(platform::File& handle, uint64_t offset,
                                          const void* bytes, uint32_t count) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  for (uint32_t done = 0; done < count;) {
    const uint32_t piece = std::min(count - done, kAppendPieceSize);
    if (handle.WriteAt(offset + done, data + done, piece) != static_cast<int64_t>(piece)) {
      return DataFileFailure(handle.LastError(), "write " + handle.AdmittedPath());
    }
    done += piece;
  }
  return platform::Status::Ok();
}

void PackedArchive::RecordEntry(const std::string& name, int i, uint32_t offset, uint32_t count,
                                platform::File& handle) {
  space_.Settle(i, {offset, count});
  // The bytes start for the disk now, without waiting for them: nothing on disk names them until
  // SaveIndex, which flushes every data file before it writes the index. A wait here cost an
  // update of a few thousand files seconds of disk round trips.
  platform::StartWriteback(handle, offset, count);
  InsertEntry(Entry{name, count, offset, static_cast<uint16_t>(i)});
}

platform::Status PackedArchive::BeginEntry(const std::string& name, uint32_t size,
                                           std::unique_ptr<EntryAppender>& appender) {
  appender.reset();
  std::unique_ptr<PackedFile> file;
  if (platform::Status opened = OpenEntry(name, OpenMode::Write, file); !opened.ok()) {
    return opened;
  }
  std::unique_ptr<EntryAppender> made(new EntryAppender());
  made->dataFile_ = storage::DataFileNumber(name) - 1;
  made->size_ = size;
  made->handle_ = file->dataFile_;
  // An empty entry takes no room: it is recorded at offset 0, as Commit records one.
  if (size > 0) {
    if (platform::Status reserved = ReserveRoom(name, made->dataFile_, size, made->offset_);
        !reserved.ok()) {
      return reserved;  // `file` forgets its pending write
    }
  }
  made->file_ = std::move(file);
  appender = std::move(made);
  return platform::Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// EntryAppender

EntryAppender::~EntryAppender() { Abandon(); }

bool EntryAppender::Live() const { return file_ && file_->owner_ != nullptr; }

const std::string& EntryAppender::Name() const { return file_->name_; }

platform::Status EntryAppender::Append(const void* bytes, size_t count) {
  if (!Live() || done_ || failed_) {
    return Refusal(platform::StatusKind::Refused, file_ ? Name() : "", "entry closed");
  }
  if (count > size_ - written_) {
    return Refusal(platform::StatusKind::Refused, Name(), "past the announced size");
  }
  if (count == 0) return platform::Status::Ok();
  if (bytes == nullptr) return Refusal(platform::StatusKind::Refused, Name(), "no bytes");
  platform::Status written = PackedArchive::WriteRoom(*handle_, uint64_t{offset_} + written_, bytes,
                                                      static_cast<uint32_t>(count));
  if (!written.ok()) {
    failed_ = true;
    return written;
  }
  written_ += static_cast<uint32_t>(count);
  return platform::Status::Ok();
}

platform::Status EntryAppender::Commit() {
  if (!Live() || done_ || failed_) {
    return Refusal(platform::StatusKind::Refused, file_ ? Name() : "", "entry closed");
  }
  if (written_ != size_) return Refusal(platform::StatusKind::Refused, Name(), "short entry");
  PackedArchive& archive = *file_->owner_;
  archive.ForgetPendingWrite(file_.get());
  file_->committed_ = true;
  file_->offset_ = offset_;
  done_ = true;
  archive.Remove(Name());
  if (size_ == 0) {
    archive.InsertEntry(ArchiveEntry{Name(), 0, 0, static_cast<uint16_t>(dataFile_)});
  } else {
    archive.RecordEntry(Name(), dataFile_, offset_, size_, *handle_);
  }
  return platform::Status::Ok();
}

void EntryAppender::Abandon() {
  if (done_) return;
  done_ = true;
  if (!Live()) return;
  PackedArchive& archive = *file_->owner_;
  if (size_ > 0) archive.space_.Unreserve(dataFile_, {offset_, size_}, archive.index_);
  archive.ForgetPendingWrite(file_.get());
}

// ---------------------------------------------------------------------------------------------
// Saving

platform::Status PackedArchive::SaveIndex() {
  std::string path = root_ + indexFileName_;
  if (EntryCount() == 0) return Refusal(platform::StatusKind::Refused, path, "empty index");
  std::string newPath = path + ".new";
  std::string oldPath = path + ".old";

  // The bytes the new index describes reach the disk before the index that describes them.
  if (platform::Status synced = handles_.SyncAll(); !synced.ok()) return synced;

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
  handles_.CloseAll();
  return result;
}

}  // namespace storage

// PackedArchive: named access to the packed archive ("data.000" index + "data.001".."008").
//
// What a caller may rely on:
//  - Ownership. Open() hands out a PackedFile the caller owns. Destroy every file before the
//    file system (a writable file still alive then is detached and stores nothing). The file
//    system never saves its index on destruction; only SaveIndex()/CloseAll(true) write it.
//  - Threads. The per-thread data-file handle sets (handle_sets.h) and Enumerate() take locks.
//    The index, the pending writes and the free lists carry no
//    lock: stores, removals, SaveIndex and repacking run on one thread at a time. Reading entries
//    (Open with mode 1, Read) from several threads at once is safe; each thread gets its own
//    handles, at most 3 threads keep them (the least recently used set is flushed and dropped).
//    A dropped handle stays open for the files and calls still using it.
//  - Crash safety. The index on disk always describes the data files: new bytes only go to
//    ranges no entry of the index as loaded refers to (freed ranges are reused only after the
//    next load), and SaveIndex syncs the data files and the new index before it replaces
//    "data.000" atomically, keeping the previous one as "data.000.old". OpenArchive first
//    completes or undoes an interrupted repacking swap (packing_swap.h), then deletes the
//    ".new" files a killed repacking run or index rewrite left behind.
//  - Outside bytes. Any index opens: records cut short end it, a later duplicate name is dropped,
//    overlapping entries are named in "corrupted.txt" and no free space is made inside them.
//    An entry whose range lies outside its data file reads as 0 bytes and has size 0;
//    PackedFile::IsReadable tells it from an empty entry.
//  - Empty files are entries of size 0 (offset 0): they take no space and never overlap.
//  - Names. Open for writing refuses a name the index cannot hold: longer than 255 bytes, or
//    holding a 0 byte.
//  - Results. Operations that can fail answer a platform::Status and open no message box; the
//    caller shows it. A failed system call carries its error number: the data-file errors
//    (a data file that cannot be opened or created, written or flushed) without a subject, so
//    the player reads "%s(%d)" as always (the data file's path is in the context); the index
//    file's errors (reading "data.000", creating, writing, syncing or renaming "data.000.new",
//    flushing the folder) and a view that cannot be mapped with that path. A failure no system
//    call caused (an empty index to save, an append past the 32-bit offsets, a name with a
//    pending write or one the index cannot hold, an entry that is not there) carries no error
//    number (0) and has kind Refused or NotFound: there is nothing to show the player.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/mapped_view.h"
#include "platform/status.h"
#include "platform/system_error.h"
#include "storage/archive_format.h"
#include "storage/entry_table.h"
#include "storage/free_space_map.h"
#include "storage/handle_sets.h"
#include "storage/stream.h"

namespace storage {

class PackedArchive;
class EntryAppender;

// The abstract file system of the storage layer.
// How FileSystem::Open opens a name.
enum class OpenMode {
  Read,   // an existing entry; null when there is none
  Write,  // a new file that replaces the entry when committed
};

class FileSystem {
 public:
  class FileHandler {
   public:
    virtual ~FileHandler() = default;
    // Answers false to stop the enumeration.
    virtual bool OnFile(const std::string& name) = 0;
  };

  virtual ~FileSystem() = default;
  virtual std::unique_ptr<Stream> Open(const std::string& name, OpenMode mode) = 0;
  virtual std::string GetFullPath(const std::string& name) = 0;
  virtual void Enumerate(FileHandler& handler) = 0;
  virtual uint32_t GetFileSize(const std::string& name) = 0;
  virtual bool Exists(const std::string& name) = 0;
  virtual bool IsAbsent(const std::string& name) = 0;
  virtual std::string GetRoot() = 0;
  virtual bool IsReady() = 0;
  virtual bool MakeRoot(const std::string& path) = 0;
  virtual bool RemoveDirectory(const std::string& path) = 0;
  virtual bool Remove(const std::string& name) = 0;
};

// An entry of the archive, or a new file being written into it.
//  - Reading: GetSize() is the content size (a compressed block's uncompressed size). A
//    compressed entry is delivered whole, decompressed, by one Read from position 0 whose count
//    is at least GetSize() (the whole block is consumed whatever its stored length); a smaller
//    count, a damaged block or a range outside the data file reads 0 bytes. A damaged entry
//    whose size cannot be trusted reports size 0, like an empty one: IsReadable() is false for
//    it.
//  - Writing: a file destroyed without a byte written (and not committed) stores nothing; an
//    explicit Commit of 0 bytes stores an empty entry.
//  - Writing: Write() collects the bytes in memory; Commit (explicit through the file system, or
//    from the destructor) stores them. Read on a writable file answers the bytes written so far.
class PackedFile : public Stream {
 public:
  ~PackedFile() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // Origin 2 moves to the end whatever the offset; the position never passes the size.
  uint32_t Seek(int32_t offset, platform::SeekOrigin origin) override;
  uint32_t Tell() override;
  uint32_t GetSize() override;
  bool IsValid() override;
  // False for an entry whose content cannot be delivered: its stored range lies outside its
  // data file, or it holds a compressed block that announces a size the block cannot hold (or
  // announces nothing and does not inflate to nothing). True for files being written and for
  // empty entries. A block that passes can still fail to inflate: Read then delivers less than
  // GetSize().
  bool IsReadable();
  uint32_t GetUncompressedSizeFor(uint32_t storedSize) override;
  uint32_t GetUncompressedSize() override;

  const std::string& Name() const { return name_; }
  bool IsReadOnly() const { return readOnly_; }
  bool IsCommitted() const { return committed_; }
  // Stored size for an entry, bytes written for a new file.
  uint32_t StoredSize() const { return size_; }
  uint32_t Offset() const { return offset_; }

 private:
  friend class PackedArchive;
  friend class EntryAppender;
  PackedFile(PackedArchive* owner, std::shared_ptr<platform::File> dataFile, std::string name,
             bool readOnly, uint32_t offset, uint32_t size);

  PackedArchive* owner_;
  std::shared_ptr<platform::File> dataFile_;
  std::string name_;
  bool committed_ = false;
  std::vector<uint8_t> writeBuffer_;
  bool readOnly_;
  uint32_t size_;
  uint32_t offset_;
  uint32_t position_ = 0;
  platform::MappedView view_;
};

// A new entry whose bytes arrive in pieces (PackedArchive::BeginEntry). Its room is reserved at
// the start, where the whole-buffer store would put the same size, and the pieces are written
// there as they come; nothing names them until Commit records the entry, so a crash before the
// next SaveIndex leaves the archive as it was. Destroyed without a Commit (or after a failure)
// the entry is abandoned: the archive is as it was and the room is free again. It must not
// outlive its archive's writing calls; an archive destroyed first leaves it inert.
class EntryAppender {
 public:
  ~EntryAppender();
  EntryAppender(const EntryAppender&) = delete;
  EntryAppender& operator=(const EntryAppender&) = delete;

  // Writes the next piece. Refused (nothing written) past the announced size or after a failure;
  // a failed write answers the data file's error as the whole-buffer store does.
  platform::Status Append(const void* bytes, size_t count);
  // Records the entry, replacing an older one of the name. Refused unless exactly the announced
  // size arrived without a failure.
  platform::Status Commit();
  // Gives the room back now (the destructor does the same).
  void Abandon();

  const std::string& Name() const;
  uint32_t Size() const { return size_; }
  uint32_t Written() const { return written_; }
  uint32_t Offset() const { return offset_; }

 private:
  friend class PackedArchive;
  EntryAppender() = default;
  bool Live() const;

  std::unique_ptr<PackedFile> file_;  // holds the name as a pending write
  std::shared_ptr<platform::File> handle_;
  int dataFile_ = 0;
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
  uint32_t written_ = 0;
  bool failed_ = false;
  bool done_ = false;
};

class PackedArchive : public FileSystem {
 public:
  static constexpr int kMaxHandleSets = 3;
  static constexpr uint32_t kAppendPieceSize = 52428800;  // 50 MiB

  using Extent = storage::Extent;
  using Entry = ArchiveEntry;

  // rootDirectory: the archive's folder; empty means the current working directory. Every file,
  // folder and mapped-view call goes through `env`, which must outlive the archive.
  explicit PackedArchive(platform::Env& env, std::string rootDirectory = {});
  ~PackedArchive() override;
  PackedArchive(const PackedArchive&) = delete;
  PackedArchive& operator=(const PackedArchive&) = delete;

  // FileSystem
  std::unique_ptr<Stream> Open(const std::string& name, OpenMode mode) override;
  std::string GetFullPath(const std::string& name) override;
  void Enumerate(FileHandler& handler) override;
  uint32_t GetFileSize(const std::string& name) override;
  bool Exists(const std::string& name) override;
  bool IsAbsent(const std::string& name) override;
  std::string GetRoot() override;
  bool IsReady() override;
  bool MakeRoot(const std::string& path) override;
  bool RemoveDirectory(const std::string& path) override;
  bool Remove(const std::string& name) override;

  // Recovers an interrupted swap, loads the index and builds the free lists.
  platform::Status OpenArchive();
  // Open() with the reason of a failure: the data file cannot be opened, the entry's view
  // cannot be mapped, the entry is not there (Read) or the name cannot be written (Write).
  platform::Status OpenEntry(const std::string& name, OpenMode mode,
                             std::unique_ptr<PackedFile>& file);
  // Stores count bytes as the file's entry (replacing an older one of that name). A read-only
  // file: ok, nothing happens. count 0: an empty entry. file must come from this Open.
  platform::Status Commit(Stream* file, uint32_t count, const void* bytes);
  // Starts an entry of `size` bytes that arrive in pieces (EntryAppender). Refused as Open for
  // writing refuses a name (a pending write, a name the index cannot hold); NoSpace, with nothing
  // reserved, when the end of data would pass the 32-bit offsets.
  platform::Status BeginEntry(const std::string& name, uint32_t size,
                              std::unique_ptr<EntryAppender>& appender);
  // Rewrites "data.000" from the index; Refused for an empty index (nothing written).
  platform::Status SaveIndex();
  // SaveIndex() when saveIndex (else ok), then flushes and closes every data-file handle.
  platform::Status CloseAll(bool saveIndex);
  // The calling thread's handle of the name's data file, opened or created on first use.
  platform::Status GetDataFile(const std::string& name, std::shared_ptr<platform::File>& handle);
  uint64_t GetTotalFreeSpace();
  uint64_t GetTotalDataSize();
  platform::Env& Env() const { return env_; }

  // Inspection (tools and tests).
  const std::string& IndexFileName() const { return indexFileName_; }
  const std::string& DataFileBaseName() const { return dataFileBaseName_; }
  bool FindEntry(const std::string& name, Entry& entry) const;
  std::vector<Entry> Entries() const;  // map order
  size_t EntryCount() const;
  std::vector<Extent> UsableExtents(int dataFile) const;
  std::vector<Extent> ReleasedExtents(int dataFile) const;
  uint64_t EndOfData(int dataFile) const;
  size_t HandleSetCount();
  bool HasHandleSet(std::thread::id thread);

 private:
  friend class PackedFile;
  friend class EntryAppender;

  // Pending writes: a case-insensitive map in the index's buckets, each sorted by hash then
  // lower-cased name.
  struct Key {
    uint32_t hash;
    std::string lowered;
    bool operator<(const Key& other) const;
  };
  static Key MakeKey(const std::string& name);
  template <class T>
  using Buckets = std::array<std::map<Key, T>, kIndexBuckets>;

  platform::Status LoadIndex();
  void InsertEntry(const Entry& entry);
  const Entry* Find(const std::string& name) const;
  void AppendCorrupted(const std::string& name);
  void ForgetPendingWrite(PackedFile* file);
  // The room for `count` bytes of a new entry of data file i, as Commit chooses it.
  platform::Status ReserveRoom(const std::string& name, int i, uint32_t count, uint32_t& offset);
  // Writes count bytes at offset of the data file, in pieces of at most kAppendPieceSize.
  static platform::Status WriteRoom(platform::File& handle, uint64_t offset, const void* bytes,
                                    uint32_t count);
  // Records the entry written into its reserved room, replacing an older one of the name.
  void RecordEntry(const std::string& name, int i, uint32_t offset, uint32_t count,
                   platform::File& handle);

  EntryTable index_;
  Buckets<PackedFile*> pending_;
  FreeSpaceMap space_;
  HandleSets handles_{kMaxHandleSets};
  platform::RecursiveLock lock_;  // Enumerate
  std::string indexFileName_ = storage::kIndexFileName;
  std::string dataFileBaseName_ = storage::kDataFileBaseName;
  std::string root_;
  platform::Env& env_;
};

}  // namespace storage

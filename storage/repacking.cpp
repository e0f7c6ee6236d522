#include "storage/repacking.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>

#include "platform/file_copy.h"
#include "storage/compressed_block.h"
#include "storage/name_scrambler.h"
#include "storage/packing_swap.h"

namespace {

// Collects the stored names for the run, in enumeration order.
class _myHandler : public KFileSystem::FileHandler {
 public:
  _myHandler(RepackingHost& host, std::vector<std::string>& names) : host_(host), names_(names) {}
  bool OnFile(const std::string& name) override {
    names_.push_back(name);
    host_.AppendRepackName(name);
    return true;
  }

 private:
  RepackingHost& host_;
  std::vector<std::string>& names_;
};

void LogLine(const RepackLog& log, int level, const std::string& line) {
  if (log) log(level, line);
}

// An entry whose stored bytes are its content: inside its data file, not empty, and not a
// compressed block (the test a read makes before it decompresses). Copying such an entry as
// stored bytes writes exactly what reading it would deliver.
bool IsPlainEntry(const platform::File& source, const KPackingFileSystem::Entry& entry) {
  if (entry.size == 0) return false;
  int64_t fileSize = source.Size();
  if (fileSize < 0 || uint64_t{entry.offset} + entry.size > static_cast<uint64_t>(fileSize)) {
    return false;
  }
  uint8_t head[storage::kBlockHeaderSize];
  size_t length = std::min<size_t>(sizeof head, entry.size);
  if (source.ReadAt(entry.offset, head, length) != static_cast<int64_t>(length)) return false;
  return !storage::HasBlockHeader(head, length);
}

storage::ArchiveFiles FilesOf(KPackingFileSystem& fileSystem) {
  return storage::ArchiveFiles{fileSystem.GetRoot(), fileSystem.IndexFileName(),
                               fileSystem.DataFileBaseName()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RepackWriter

RepackWriter::RepackWriter(KPackingFileSystem& fileSystem)
    : root_(fileSystem.GetRoot()),
      indexFileName_(fileSystem.IndexFileName()),
      dataFileBaseName_(fileSystem.DataFileBaseName()),
      outputs_(storage::kDataFileCount),
      written_(storage::kDataFileCount, 0),
      kicked_(storage::kDataFileCount, 0) {}

RepackWriter::~RepackWriter() { CloseDataFiles(); }

bool RepackWriter::WriteEntry(const std::string& name, const uint8_t* bytes, uint32_t count,
                              bool compress) {
  error_ = {};
  std::string stored;
  int i = 0;
  platform::File* opened = OutputFor(name, stored, i);
  if (opened == nullptr) return false;
  platform::File& output = *opened;
  std::string block;
  const uint8_t* data = bytes;
  uint32_t size = count;
  if (count >= 5 && compress) {
    block = storage::CompressBlock(
        std::string_view(reinterpret_cast<const char*>(bytes), count));
    if (block.empty()) return false;  // a failed compression is a failed append
    if (block.size() < count) {
      data = reinterpret_cast<const uint8_t*>(block.data());
      size = static_cast<uint32_t>(block.size());
    }
  }
  uint64_t offset = written_[i];
  if (offset + size > (uint64_t{1} << 32)) return false;  // offsets are 32-bit
  if (size > 0 && output.Write(data, size) != static_cast<int64_t>(size)) {
    return Fail(output.LastError(), NewDataPath(i));
  }
  written_[i] = offset + size;
  KickWriteback(i);
  entries_.push_back(NewEntry{stored, size, static_cast<uint32_t>(offset), i});
  return true;
}

platform::File* RepackWriter::OutputFor(const std::string& name, std::string& stored,
                                        int& dataFile) {
  // Every entry keeps its stored name. Callers address entries by that name exactly (the patch
  // server's lists, the checks, the download handler); no lookup decodes or encodes, so a
  // scrambled copy of a plain name could never be found under it again, and a "/" would even
  // scramble to a 0 byte that cuts the name when the index is read.
  stored = name;
  if (stored.empty() || stored.size() > storage::kMaxStoredNameLength ||
      stored.find('\0') != std::string::npos) {
    return nullptr;
  }
  int i = storage::DataFileNumber(stored) - 1;
  platform::File& output = outputs_[i];
  if (!output.IsOpen()) {
    if (!output.Open(NewDataPath(i), platform::File::Mode::Create)) {
      Fail(output.LastError(), NewDataPath(i));
      return nullptr;
    }
    written_[i] = 0;
    kicked_[i] = 0;
  }
  dataFile = i;
  return &output;
}

std::string RepackWriter::NewDataPath(int i) const {
  return root_ + storage::DataFileName(dataFileBaseName_, i + 1) + ".new";
}

bool RepackWriter::Fail(platform::SystemError error, std::string path) {
  error_ = StorageError::Of(error, std::move(path));
  return false;
}

void RepackWriter::KickWriteback(int i) {
  // The bytes start for the disk while later entries are copied, rather than all at once in the
  // sync before the index is written; in large pieces, so the disk gets large writes.
  constexpr uint64_t kPiece = uint64_t{32} << 20;
  if (written_[i] - kicked_[i] < kPiece) return;
  platform::StartWriteback(outputs_[i], kicked_[i], written_[i] - kicked_[i]);
  kicked_[i] = written_[i];
}

bool RepackWriter::CopyEntry(const std::string& name, const platform::File& source,
                             uint32_t offset, uint32_t count) {
  error_ = {};
  std::string stored;
  int i = 0;
  platform::File* output = OutputFor(name, stored, i);
  if (output == nullptr) return false;
  uint64_t at = written_[i];
  if (at + count > (uint64_t{1} << 32)) return false;  // offsets are 32-bit
  const int64_t copied = count > 0 ? platform::CopyRange(source, offset, *output, count) : 0;
  if (copied < 0) return Fail(platform::LastFileError(), NewDataPath(i));
  if (copied != static_cast<int64_t>(count)) return false;  // the source ended early
  written_[i] = at + count;
  KickWriteback(i);
  entries_.push_back(NewEntry{stored, count, static_cast<uint32_t>(at), i});
  return true;
}

bool RepackWriter::WriteIndex() {
  error_ = {};
  // Every data file gets its new form, an empty one where no entry went, so that the swap
  // replaces the whole set (an old data file without entries must not survive beside the new
  // index) and finds each ".new" it needs.
  for (int i = 0; i < storage::kDataFileCount; ++i) {
    platform::File& output = outputs_[i];
    if (output.IsOpen()) continue;
    if (!output.Open(NewDataPath(i), platform::File::Mode::Create)) {
      return Fail(output.LastError(), NewDataPath(i));
    }
    written_[i] = 0;
    kicked_[i] = 0;
  }
  // The data files reach the disk before the index that describes them.
  for (int i = 0; i < storage::kDataFileCount; ++i) {
    if (!outputs_[i].Sync()) return Fail(outputs_[i].LastError(), NewDataPath(i));
  }
  std::string path = root_ + indexFileName_ + ".new";
  platform::ClearAttributes(path);
  platform::DeleteFile(path);
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Create)) return Fail(file.LastError(), path);
  storage::IndexWriter writer;
  for (const NewEntry& entry : entries_) {
    if (!writer.Append(entry.name, entry.offset, entry.size)) {
      file.Close();
      platform::DeleteFile(path);
      return false;
    }
  }
  const std::string& bytes = writer.Bytes();
  if (file.Write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()) ||
      !file.Sync()) {
    const platform::SystemError error = file.LastError();
    file.Close();
    platform::DeleteFile(path);
    return Fail(error, path);
  }
  file.Close();
  return true;
}

void RepackWriter::CloseDataFiles() {
  for (platform::File& output : outputs_) output.Close();
  std::fill(written_.begin(), written_.end(), 0);
  std::fill(kicked_.begin(), kicked_.end(), 0);
  entries_.clear();
}

// ---------------------------------------------------------------------------------------------
// The run

bool RunRepacking(RepackingHost& host, KPackingFileSystem& fileSystem, bool compress) {
  host.ClearRepackNames();
  host.SetRepackIndex(0);
  host.RepackLog(2, "Repacking Start.");
  storage::ArchiveFiles files = FilesOf(fileSystem);
  // ".new" files left by an earlier run must not be swapped in with this run's files.
  storage::DeleteNewFiles(files);
  // The new files go beside the old ones; a host that knows the disk cannot hold the live bytes
  // stops the run here, before anything is written.
  if (!host.HasRoomForRepacking(fileSystem.GetTotalDataSize())) return false;
  RepackWriter writer(fileSystem);

  std::vector<std::string> names;
  _myHandler handler(host, names);
  fileSystem.Enumerate(handler);

  host.SetRepackState(RepackingHost::kStateRepacking);
  host.RepackLog(2, "\tTotal file count: " + std::to_string(names.size()));
  host.SetRepackIndex(0);

  auto fail = [&]() {
    writer.CloseDataFiles();
    storage::DeleteNewFiles(files);
    return false;
  };
  // The reason is shown once the ".new" files are gone, so the user never waits on a box while
  // they fill the disk.
  auto failWith = [&](StorageError error) {
    fail();
    host.ReportRepackError(error);
    return false;
  };

  int32_t done = 0;
  for (const std::string& name : names) {
    if (host.IsRepackCancelled()) {
      host.RepackLog(2, "\tUser Cancel.");
      return fail();
    }
    if (!compress) {
      // An uncompressed entry left uncompressed is moved as its stored bytes, copied in the
      // kernel rather than mapped and written through this process's memory.
      KPackingFileSystem::Entry entry;
      std::shared_ptr<platform::File> source = fileSystem.GetDataFile(name);
      if (!source || !fileSystem.FindEntry(name, entry)) {
        host.RepackLog(3, "\tCannot open packing file: " + name);
        return failWith(fileSystem.LastError());
      }
      if (IsPlainEntry(*source, entry)) {
        host.RepackLog(2, "\t" + name);
        if (!writer.CopyEntry(name, *source, entry.offset, entry.size)) {
          host.RepackLog(3, "\tRepacking error: " + name);
          return failWith(writer.LastError());
        }
        host.SetRepackIndex(++done);
        continue;
      }
    }
    std::unique_ptr<KStream> stream = fileSystem.Open(name, 1);
    auto* file = dynamic_cast<KPackingFile*>(stream.get());
    if (!file) {
      host.RepackLog(3, "\tCannot open packing file: " + name);
      return failWith(fileSystem.LastError());
    }
    host.RepackLog(2, "\t" + name);
    uint32_t n = file->GetSize();
    // An entry that cannot be read reports size 0 like an empty one; copying it would turn the
    // damage into a clean empty file. It is a read that delivers less than the entry holds.
    bool readable = file->IsReadable() &&
                    n <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    std::unique_ptr<uint8_t[]> bytes(readable ? new (std::nothrow) uint8_t[n ? n : 1] : nullptr);
    int32_t got = bytes ? file->Read(bytes.get(), static_cast<int32_t>(n)) : -1;
    if (got < 0 || static_cast<uint32_t>(got) != n) {
      host.RepackLog(3, "\tRead packing file error: " + name);
      return fail();
    }
    if (!writer.WriteEntry(name, bytes.get(), n, compress)) {
      host.RepackLog(3, "\tRepacking error: " + name);
      return failWith(writer.LastError());
    }
    stream.reset();
    host.SetRepackIndex(++done);
  }

  if (!writer.WriteIndex()) {
    host.RepackLog(3, "Repacking Index file write error.");
    return failWith(writer.LastError());
  }
  writer.CloseDataFiles();
  return true;
}

namespace {

// Runs `step`; an exception it throws is logged as the end of the run and answers false.
template <class Step>
bool Guarded(RepackingHost& host, Step&& step) {
  std::string what;
  try {
    return step();
  } catch (const std::exception& e) {
    // Copying the text may itself fail without memory; the run still ends below.
    try {
      what = e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    host.RepackLog(3, "Repacking stopped: " + (what.empty() ? std::string("unknown failure") : what));
  } catch (...) {
  }
  return false;
}

}  // namespace

int RepackingThread(RepackingThreadArgument* argument) {
  std::unique_ptr<RepackingThreadArgument> owned(argument);
  if (!owned || !owned->host) return 0;
  RepackingHost& host = *owned->host;
  KPackingFileSystem* fileSystem = owned->fileSystem;
  bool ok = fileSystem != nullptr && Guarded(host, [&] {
              return RunRepacking(host, *fileSystem, owned->compress);
            });
  if (!ok && fileSystem != nullptr) {
    // A run that fails deletes its ".new" files itself; one that threw may have left some, and
    // a later swap must never find them.
    Guarded(host, [&] {
      storage::DeleteNewFiles(FilesOf(*fileSystem));
      return true;
    });
  }
  Guarded(host, [&] {
    if (!ok) host.RepackLog(3, "Repacking failed.");
    if (host.HasDownloadHandler() && host.FinishRepacking(ok)) {
      host.RepackLog(2, "Repacking completed.");
    }
    return true;
  });
  // The controller waits for state 8; an atomic store does not throw.
  try {
    host.SetRepackState(RepackingHost::kStateRepackDone);
  } catch (...) {
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The swap

bool FinishRepacking(std::unique_ptr<KPackingFileSystem>& fileSystem, bool succeeded,
                     const RepackLog& log, const storage::SwapReporter& report) {
  if (!fileSystem) return false;
  storage::ArchiveFiles files = FilesOf(*fileSystem);
  fileSystem.reset();  // closes its handles; its index is not saved
  if (!succeeded) {
    storage::DeleteNewFiles(files);
    return false;
  }
  if (!storage::CleanupOldFiles(files, report)) {
    LogLine(log, 3, "Repacking cleanup old packing file failed.");
    storage::DeleteNewFiles(files);
    return false;
  }
  if (storage::ApplyNewFiles(files, report)) {
    storage::CleanupOldFiles(files, report);
    return true;
  }
  LogLine(log, 3, "Repacking apply new packing file failed.");
  // When something could not be moved back, the ".new" files are what the next opening needs
  // to complete the swap, so they stay.
  if (storage::RestoreOldFiles(files)) storage::DeleteNewFiles(files);
  return false;
}

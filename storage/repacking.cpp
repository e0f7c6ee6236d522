#include "storage/repacking.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>

#include "platform/file_copy.h"
#include "storage/compressed_block.h"
#include "storage/name_scrambler.h"
#include "storage/packing_swap.h"

namespace storage {

namespace {

// Collects the stored names for the run, in enumeration order.
class _myHandler : public FileSystem::FileHandler {
 public:
  explicit _myHandler(std::vector<std::string>& names) : names_(names) {}
  bool OnFile(const std::string& name) override {
    names_.push_back(name);
    return true;
  }

 private:
  std::vector<std::string>& names_;
};

void LogLine(const RepackLog& log, int level, const std::string& line) {
  if (log) log(level, line);
}

// An entry whose stored bytes are its content: inside its data file (`sourceSize` bytes), not
// empty, and not a compressed block (the test a read makes before it decompresses). Copying such
// an entry as stored bytes writes exactly what reading it would deliver.
bool IsPlainEntry(const platform::File& source, int64_t sourceSize,
                  const PackedArchive::Entry& entry) {
  if (entry.size == 0) return false;
  if (sourceSize < 0 || uint64_t{entry.offset} + entry.size > static_cast<uint64_t>(sourceSize)) {
    return false;
  }
  uint8_t head[storage::kBlockHeaderSize];
  size_t length = std::min<size_t>(sizeof head, entry.size);
  if (source.ReadAt(entry.offset, head, length) != static_cast<int64_t>(length)) return false;
  return !storage::HasBlockHeader(head, length);
}

storage::ArchiveFiles FilesOf(PackedArchive& fileSystem) {
  return storage::ArchiveFiles{fileSystem.GetRoot(), fileSystem.IndexFileName(),
                               fileSystem.DataFileBaseName()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RepackWriter

RepackWriter::RepackWriter(PackedArchive& fileSystem)
    : env_(fileSystem.Env()),
      root_(fileSystem.GetRoot()),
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
    block = storage::CompressBlock(std::string_view(reinterpret_cast<const char*>(bytes), count));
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
    if (platform::Status created = env_.Open(NewDataPath(i), platform::File::Mode::Create, output);
        !created.ok()) {
      error_ = created;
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
  error_ = platform::Status::FromSystem(error, std::move(path), "repack");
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

bool RepackWriter::CopyEntries(const std::vector<CopiedEntry>& entries,
                               const platform::File& source, uint32_t offset) {
  error_ = {};
  if (entries.empty()) return true;
  std::vector<std::string> stored(entries.size());
  platform::File* output = nullptr;
  int i = -1;
  uint64_t total = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    int dataFile = 0;
    platform::File* opened = OutputFor(entries[k].name, stored[k], dataFile);
    if (opened == nullptr) return false;
    if (i >= 0 && dataFile != i) return false;  // one copy fills one output
    output = opened;
    i = dataFile;
    total += entries[k].size;
  }
  const uint64_t at = written_[i];
  if (at + total > (uint64_t{1} << 32)) return false;  // offsets are 32-bit
  // The copy runs inside the kernel, past the File's own checks: the Env is asked here.
  if (platform::Status admitted = env_.Admit(platform::EnvCall::Write, NewDataPath(i));
      !admitted.ok()) {
    return Fail(admitted.error(), NewDataPath(i));
  }
  const int64_t copied = total > 0 ? platform::CopyRange(source, offset, *output, total) : 0;
  if (copied < 0) return Fail(platform::LastFileError(), NewDataPath(i));
  if (copied != static_cast<int64_t>(total)) return false;  // the source ended early
  uint64_t next = at;
  for (size_t k = 0; k < entries.size(); ++k) {
    entries_.push_back(
        NewEntry{std::move(stored[k]), entries[k].size, static_cast<uint32_t>(next), i});
    next += entries[k].size;
  }
  written_[i] = next;
  KickWriteback(i);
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
    if (platform::Status created = env_.Open(NewDataPath(i), platform::File::Mode::Create, output);
        !created.ok()) {
      error_ = created;
      return false;
    }
    written_[i] = 0;
    kicked_[i] = 0;
  }
  // The data files reach the disk before the index that describes them. Every file's rest is
  // sent first, so the disk works on all of them at once instead of one sync after the other.
  for (int i = 0; i < storage::kDataFileCount; ++i) {
    platform::StartWriteback(outputs_[i], kicked_[i], written_[i] - kicked_[i]);
    kicked_[i] = written_[i];
  }
  for (int i = 0; i < storage::kDataFileCount; ++i) {
    if (!outputs_[i].Sync()) return Fail(outputs_[i].LastError(), NewDataPath(i));
  }
  std::string path = root_ + indexFileName_ + ".new";
  env_.ClearAttributes(path).IgnoreError();
  env_.Remove(path).IgnoreError();  // usually there is none
  platform::File file;
  if (platform::Status created = env_.Open(path, platform::File::Mode::Create, file);
      !created.ok()) {
    error_ = created;
    return false;
  }
  storage::IndexWriter writer;
  for (const NewEntry& entry : entries_) {
    if (!writer.Append(entry.name, entry.offset, entry.size)) {
      file.Close();
      env_.Remove(path).IgnoreError();
      return false;
    }
  }
  const std::string& bytes = writer.Bytes();
  if (file.Write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()) ||
      !file.Sync()) {
    const platform::SystemError error = file.LastError();
    file.Close();
    env_.Remove(path).IgnoreError();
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

bool RunRepacking(RepackingHost& host, PackedArchive& fileSystem, bool compress) {
  host.ClearRepackNames();
  host.SetRepackIndex(0);
  host.RepackLog(2, "Repacking Start.");
  storage::ArchiveFiles files = FilesOf(fileSystem);
  // ".new" files left by an earlier run must not be swapped in with this run's files.
  storage::DeleteNewFiles(fileSystem.Env(), files);
  // The new files go beside the old ones; a host that knows the disk cannot hold the live bytes
  // stops the run here, before anything is written.
  if (!host.HasRoomForRepacking(fileSystem.GetTotalDataSize())) return false;
  RepackWriter writer(fileSystem);

  std::vector<std::string> names;
  _myHandler handler(names);
  fileSystem.Enumerate(handler);

  // Entries are copied data file by data file in the order of their old offsets: the old files
  // are read front to back, and neighbouring entries leave as one copy.
  struct Planned {
    PackedArchive::Entry entry;
    bool found = false;
  };
  std::vector<Planned> order;
  order.reserve(names.size());
  for (const std::string& name : names) {
    Planned planned;
    planned.found = fileSystem.FindEntry(name, planned.entry);
    planned.entry.name = name;  // one that is missing fails below, when its turn comes
    order.push_back(std::move(planned));
  }
  std::stable_sort(order.begin(), order.end(), [](const Planned& a, const Planned& b) {
    return a.entry.dataFile != b.entry.dataFile ? a.entry.dataFile < b.entry.dataFile
                                                : a.entry.offset < b.entry.offset;
  });
  // The progress names the entry being copied: the names are listed in the order of the copy.
  for (const Planned& planned : order) host.AppendRepackName(planned.entry.name);

  host.SetRepackState(RepackingHost::kStateRepacking);
  host.RepackLog(2, "\tTotal file count: " + std::to_string(names.size()));
  host.SetRepackIndex(0);

  auto fail = [&]() {
    writer.CloseDataFiles();
    storage::DeleteNewFiles(fileSystem.Env(), files);
    return false;
  };
  // The reason is shown once the ".new" files are gone, so the user never waits on a box while
  // they fill the disk.
  auto failWith = [&](const platform::Status& error) {
    fail();
    host.ReportRepackError(error);
    return false;
  };

  // Plain neighbours waiting to be copied together: `run` from `runOffset` of `runSource`.
  constexpr uint64_t kMaxRun = uint64_t{16} << 20;
  std::vector<RepackWriter::CopiedEntry> run;
  std::shared_ptr<platform::File> runSource;
  uint32_t runOffset = 0;
  uint64_t runBytes = 0;
  int32_t done = 0;
  auto copyRun = [&]() {
    if (run.empty()) return true;
    if (!writer.CopyEntries(run, *runSource, runOffset)) {
      host.RepackLog(3, "\tRepacking error: " + run.front().name);
      return false;
    }
    done += static_cast<int32_t>(run.size());
    host.SetRepackIndex(done);
    run.clear();
    runBytes = 0;
    return true;
  };
  // Each old data file opened once, for reading only, with its size: the file system's own
  // handles are flushed to the disk when it closes them, a wait the read-only copy does not need.
  // A data file that cannot be opened here leaves its entries to the reading path below, which
  // reports why.
  std::vector<std::shared_ptr<platform::File>> sources(storage::kDataFileCount);
  std::vector<int64_t> sourceSizes(storage::kDataFileCount, -1);
  std::vector<bool> sourceTried(storage::kDataFileCount, false);

  for (const Planned& planned : order) {
    const PackedArchive::Entry& entry = planned.entry;
    const std::string& name = entry.name;
    if (host.IsRepackCancelled()) {
      host.RepackLog(2, "\tUser Cancel.");
      return fail();
    }
    const int i = entry.dataFile;
    if (!compress && planned.found && i < storage::kDataFileCount) {
      // An uncompressed entry left uncompressed is moved as its stored bytes, copied in the
      // kernel rather than mapped and written through this process's memory.
      if (!sourceTried[i]) {
        sourceTried[i] = true;
        auto source = std::make_shared<platform::File>();
        if (fileSystem.Env().Open(files.Data(i + 1), platform::File::Mode::Read, *source).ok()) {
          sourceSizes[i] = source->Size();
          sources[i] = std::move(source);
        }
      }
      if (sources[i] && IsPlainEntry(*sources[i], sourceSizes[i], entry)) {
        host.RepackLog(2, "\t" + name);
        const bool follows = !run.empty() && runSource == sources[i] &&
                             uint64_t{runOffset} + runBytes == entry.offset &&
                             runBytes + entry.size <= kMaxRun;
        if (!follows) {
          if (!copyRun()) return failWith(writer.LastError());
          runSource = sources[i];
          runOffset = entry.offset;
        }
        run.push_back({name, entry.size});
        runBytes += entry.size;
        continue;
      }
    }
    // Everything before this entry is in place before it is appended.
    if (!copyRun()) return failWith(writer.LastError());
    std::unique_ptr<PackedFile> stream;
    if (platform::Status opened = fileSystem.OpenEntry(name, OpenMode::Read, stream);
        !opened.ok()) {
      host.RepackLog(3, "\tCannot open packing file: " + name);
      return failWith(opened);
    }
    PackedFile* file = stream.get();
    host.RepackLog(2, "\t" + name);
    uint32_t n = file->GetSize();
    // An entry that cannot be read reports size 0 like an empty one; copying it would turn the
    // damage into a clean empty file. It is a read that delivers less than the entry holds.
    bool readable =
        file->IsReadable() && n <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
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
  if (!copyRun()) return failWith(writer.LastError());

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
    host.RepackLog(3,
                   "Repacking stopped: " + (what.empty() ? std::string("unknown failure") : what));
  } catch (...) {
  }
  return false;
}

}  // namespace

int RepackingThread(RepackingThreadArgument* argument) {
  std::unique_ptr<RepackingThreadArgument> owned(argument);
  if (!owned || !owned->host) return 0;
  RepackingHost& host = *owned->host;
  PackedArchive* fileSystem = owned->fileSystem;
  bool ok = fileSystem != nullptr &&
            Guarded(host, [&] { return RunRepacking(host, *fileSystem, owned->compress); });
  if (!ok && fileSystem != nullptr) {
    // A run that fails deletes its ".new" files itself; one that threw may have left some, and
    // a later swap must never find them.
    Guarded(host, [&] {
      storage::DeleteNewFiles(fileSystem->Env(), FilesOf(*fileSystem));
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

bool FinishRepacking(std::unique_ptr<PackedArchive>& fileSystem, bool succeeded,
                     const RepackLog& log, const storage::SwapReporter& report) {
  if (!fileSystem) return false;
  platform::Env& env = fileSystem->Env();
  storage::ArchiveFiles files = FilesOf(*fileSystem);
  fileSystem.reset();  // closes its handles; its index is not saved
  if (!succeeded) {
    storage::DeleteNewFiles(env, files);
    return false;
  }
  if (!storage::CleanupOldFiles(env, files, report)) {
    LogLine(log, 3, "Repacking cleanup old packing file failed.");
    storage::DeleteNewFiles(env, files);
    return false;
  }
  if (storage::ApplyNewFiles(env, files, report)) {
    // The replaced files' names go now; their blocks are freed in the background, so the run
    // does not wait for the disk to release a whole archive.
    storage::RemoveOldFiles(env, files, report);
    return true;
  }
  LogLine(log, 3, "Repacking apply new packing file failed.");
  // When something could not be moved back, the ".new" files are what the next opening needs
  // to complete the swap, so they stay.
  if (storage::RestoreOldFiles(env, files)) storage::DeleteNewFiles(env, files);
  return false;
}

}  // namespace storage

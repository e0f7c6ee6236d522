// The download run: fetches every entry of the file list, verifies it, hands it to the handler.
#include "patch/download_run.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "config/settings_tree.h"
#include "patch/checksum.h"
#include "patch/disk_space.h"
#include "patch/manifest_check.h"
#include "patch/update_scanner.h"
#include "platform/ascii_text.h"

namespace patch {

using config::SettingsTree;

CheckedDownloadSink::CheckedDownloadSink(ScanRun& run, int32_t downloadSize, platform::File& part,
                                         Sha256Stream* sha256)
    : run_(&run), downloadSize_(downloadSize), part_(part), sha256_(sha256) {}

CheckedDownloadSink::CheckedDownloadSink(const std::atomic<bool>& cancel,
                                         const std::atomic<bool>& stop, int32_t downloadSize,
                                         platform::File& part, Sha256Stream* sha256)
    : cancel_(&cancel), stop_(&stop), downloadSize_(downloadSize), part_(part), sha256_(sha256) {}

bool CheckedDownloadSink::IsCancelled() {
  if (run_) return run_->cancelled();
  return *cancel_ || *stop_;
}

bool CheckedDownloadSink::Refuse(Refusal refusal) {
  refusal_ = std::move(refusal);
  if (run_) LogRefusal(*run_, downloadSize_, refusal_);
  return false;
}

void CheckedDownloadSink::LogRefusal(ScanRun& run, int32_t downloadSize, const Refusal& refusal) {
  switch (refusal.kind) {
    case Refusal::Kind::None: break;
    case Refusal::Kind::Cancelled: run.Log(2, "\tUser Cancel."); break;
    case Refusal::Kind::OverSize:
      run.Log(3, "\tOver download. file size: %d, download size: %d", downloadSize,
              static_cast<long long>(refusal.after));
      break;
    case Refusal::Kind::WriteFailed:
      run.Log(3, "\tDownload failed. Size: %d", refusal.size);
      run.Log(3, "\tCannot write the download: %s", refusal.written.Text());
      break;
  }
}

bool CheckedDownloadSink::Write(const void* data, int size) {
  if (IsCancelled()) return Refuse({Refusal::Kind::Cancelled, 0, 0, {}});
  if (size < 0) return false;
  const int64_t after = int64_t(written_) + size;
  if (int64_t(downloadSize_) < after) return Refuse({Refusal::Kind::OverSize, after, 0, {}});
  if (part_.Write(data, static_cast<size_t>(size)) != size) {
    return Refuse({Refusal::Kind::WriteFailed, 0, size,
                   platform::Status::FromSystem(part_.LastError(), part_.AdmittedPath())});
  }
  sum_ = ChecksumAdd(sum_, data, static_cast<size_t>(size));
  if (sha256_) sha256_->Add(data, static_cast<size_t>(size));
  written_ += size;  // bounded by downloadSize_ above
  if (run_) {
    if (DownloadHandler* handler = run_->setup().handlers.download) handler->OnProgress(size);
    run_->progress().AddFileBytes(size);
  }
  return true;
}

std::string CheckedDownloadSink::ChecksumText() const { return patch::ChecksumText(sum_); }

std::string PartFilePath(const std::string& targetName) {
  std::string path = targetName;
  std::replace(path.begin(), path.end(), '/', '_');
  std::replace(path.begin(), path.end(), '\\', '_');
  return path + ".part";
}

void SplitServerText(const std::string& server, std::string& host, std::string& basePath) {
  const size_t slash = server.find('/');
  if (slash == std::string::npos) {
    host = server;
    basePath.clear();
    return;
  }
  host = server.substr(0, slash);
  basePath = server.substr(slash);
  if (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
}

ServerRecord* FindServerRecord(ServerCache& cache, const std::string& appName) {
  for (ServerRecord& record : cache.records) {
    if (record.appName == appName) return &record;
  }
  return nullptr;
}

namespace {

// The cache's transfer object of `host`, made (and kept) when there is none yet. Null when the
// host gives none.
MirrorTransfer* TransferFor(ServerCache& cache, const std::string& host) {
  auto it = cache.transfers.find(host);
  if (it != cache.transfers.end()) return it->second.get();
  std::unique_ptr<MirrorTransfer> made = cache.network.MakeTransfer(host, cache.cancel);
  if (!made) return nullptr;
  MirrorTransfer* transfer = made.get();
  cache.transfers[host] = std::move(made);
  return transfer;
}

}  // namespace

ServerRecord* GetServerRecord(const std::string& appName, const std::vector<std::string>& servers,
                              ServerCache& cache, bool tryOthers) {
  if (ServerRecord* found = FindServerRecord(cache, appName)) return found;
  if (servers.empty()) return nullptr;
  std::string host, basePath;
  MirrorTransfer* transfer = nullptr;
  for (const std::string& server : servers) {
    SplitServerText(server, host, basePath);
    auto it = cache.transfers.find(host);
    if (it != cache.transfers.end()) {
      transfer = it->second.get();
      break;
    }
  }
  if (!transfer) {
    const size_t first = cache.random() % servers.size();
    const size_t tries = tryOthers ? servers.size() : 1;
    for (size_t i = 0; i < tries && !transfer; ++i) {
      SplitServerText(servers[(first + i) % servers.size()], host, basePath);
      transfer = TransferFor(cache, host);
    }
    if (!transfer) return nullptr;
  }
  cache.records.push_back({appName, host, basePath, transfer});
  return &cache.records.back();
}

bool MoveToNextServer(ServerRecord& record, const std::vector<std::string>& servers,
                      ServerCache& cache) {
  const size_t count = servers.size();
  if (count < 2) return false;
  // Where the record stands in the list; a record whose server is not listed starts before the
  // first one.
  size_t at = count - 1;
  std::string host, basePath;
  for (size_t i = 0; i < count; ++i) {
    SplitServerText(servers[i], host, basePath);
    if (host == record.host && basePath == record.basePath) {
      at = i;
      break;
    }
  }
  for (size_t step = 1; step < count; ++step) {
    SplitServerText(servers[(at + step) % count], host, basePath);
    if (host == record.host && basePath == record.basePath) continue;  // listed twice
    if (MirrorTransfer* transfer = TransferFor(cache, host)) {
      record.host = host;
      record.basePath = basePath;
      record.transfer = transfer;
      return true;
    }
  }
  return false;
}

DownloadResilience ReadDownloadResilience() {
  SettingsTree& settings = SettingsTree::Instance();
  DownloadResilience r;
  r.retries = std::clamp<int32_t>(settings.GetInt("download.retry", 0), 0, kMaxDownloadRetries);
  r.mirrorFallback = settings.GetInt("download.mirror_fallback", 0) != 0;
  // Read here, at the start of the run: a query resets the scanner's own flag.
  r.continueAfterFailure = settings.GetInt("download.continue", 0) != 0;
  r.backoffBaseMs =
      static_cast<uint32_t>(std::clamp<int32_t>(settings.GetInt("download.retry_backoff_ms", 1000),
                                                0, static_cast<int32_t>(kMaxRetryDelayMs)));
  r.connections =
      std::clamp<int32_t>(settings.GetInt("download.connections", 1), 1, kMaxDownloadConnections);
  r.aheadBytes = static_cast<uint64_t>(std::clamp<int32_t>(
      settings.GetInt("download.ahead_bytes", int32_t{64} << 20), kMinAheadBytes, kMaxAheadBytes));
  return r;
}

uint32_t RetryDelayMs(uint32_t baseMs, int32_t retry) {
  uint64_t delay = baseMs;
  for (int32_t i = 1; i < retry && delay < kMaxRetryDelayMs; ++i) delay *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(delay, kMaxRetryDelayMs));
}

namespace {

// What one fetch of an entry into its ".part" file came to, whoever made it.
struct Fetched {
  FetchResult result;
  std::string host;  // the server's host text and base path it came from
  std::string basePath;
  std::string sent;  // the path as it went on the wire
  uint32_t lastError = 0;
  int32_t written = 0;
  uint32_t sum = 0;
  std::string sha256;  // hex; only when asked for
  CheckedDownloadSink::Refusal refusal;
};

// What files fetched ahead can hold on disk at once on top of the installed files: their ".part"
// files wait beside what the run installs. The workers keep the announced bytes they hold under
// `bound`, or hold one file alone when it is larger; never more than the rest of the list.
uint64_t AheadDiskBytes(const std::vector<PatchFileEntry>& list, int32_t first, uint64_t bound) {
  uint64_t total = 0;
  uint64_t largest = 0;
  for (size_t i = static_cast<size_t>(std::max(first, 0)); i < list.size(); ++i) {
    if (list[i].skip || list[i].downloadSize < 0) continue;
    const auto size = static_cast<uint64_t>(list[i].downloadSize);
    total += size;
    largest = std::max(largest, size);
  }
  return std::min(total, std::max(bound, largest));
}

// Fetches the entries of the rest of the list ahead of the run, each on one of `connections`
// workers with its own kept-alive transfer per host, into the entries' ".part" files. Workers
// take entries strictly in list order, only those the run marked eligible and only once the run
// has published the form's server; they judge nothing: the run takes each result in turn
// (Take) and treats it as its own first fetch of the entry. An entry the run reaches before a
// worker did is the run's own. The announced bytes of the entries taken and not yet released
// stay under the bound; each entry counts at least kMinCharge, so that empty files cannot pile
// up without end.
class FetchAhead {
 public:
  struct Slot {
    PatchFileEntry entry;
    std::string partPath;
    bool eligible = false;
    bool sha256 = false;  // take the SHA-256 as well
    enum class State { Waiting, Fetching, Done, Run } state = State::Waiting;
    bool usable = false;  // Done with a result the run may read (not stopped half-way)
    uint64_t charge = 0;
    Fetched fetched;
  };
  static constexpr uint64_t kMinCharge = 16 << 10;

  FetchAhead(platform::Env& env, Network& network, const std::atomic<bool>& cancel, int32_t first,
             std::vector<Slot> slots, int32_t connections, uint64_t bound)
      : env_(env),
        network_(network),
        cancel_(cancel),
        first_(first),
        slots_(std::move(slots)),
        bound_(bound) {
    for (Slot& slot : slots_) {
      slot.charge = std::max<uint64_t>(
          kMinCharge, static_cast<uint64_t>(std::max<int32_t>(slot.entry.downloadSize, 0)));
    }
    for (int32_t i = 0; i < connections; ++i) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (...) {
        break;  // fewer workers (or none: the run fetches everything itself)
      }
    }
  }
  ~FetchAhead() {
    Stop();
    for (Slot& slot : slots_) {
      if (slot.state == Slot::State::Done && env_.Exists(slot.partPath))
        env_.Remove(slot.partPath).IgnoreError();
    }
  }
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // The server the run has chosen for `form` (again after a fallback).
  void Publish(const std::string& form, const std::string& host, const std::string& basePath) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      servers_[form] = {host, basePath};
    }
    wake_.notify_all();
  }

  // The entry at `index` for the run: the slot a worker fetched it into (waiting while one is at
  // it), or null when the run fetches it itself (no worker came to it, or it was stopped).
  const Slot* Take(int32_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot* slot = At(index);
    if (slot == nullptr) return nullptr;
    if (slot->state == Slot::State::Waiting) {
      slot->state = Slot::State::Run;
      lock.unlock();
      wake_.notify_all();
      return nullptr;
    }
    done_.wait(lock, [&] { return slot->state != Slot::State::Fetching; });
    return slot->state == Slot::State::Done && slot->usable ? slot : nullptr;
  }

  // The run is done with the entry at `index`: its bytes no longer count, and its ".part" goes
  // (the run's own handling has normally removed it already).
  void Release(int32_t index) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Slot* slot = At(index);
      if (slot == nullptr || slot->state == Slot::State::Run) return;
      if (slot->state == Slot::State::Done) {
        held_ -= slot->charge;
        if (env_.Exists(slot->partPath)) env_.Remove(slot->partPath).IgnoreError();
      }
      slot->state = Slot::State::Run;
    }
    wake_.notify_all();
  }

  // Stops every worker (a transfer under way ends at its sink's next look) and waits for them.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      stopFlag_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    workers_.clear();
  }

 private:
  Slot* At(int32_t index) {
    if (index < first_ || index - first_ >= static_cast<int64_t>(slots_.size())) return nullptr;
    return &slots_[static_cast<size_t>(index - first_)];
  }

  // The next slot a worker may start, or null (with `finished` when there is none left).
  Slot* Claimable(bool& finished) {
    while (next_ < slots_.size() &&
           (!slots_[next_].eligible || slots_[next_].state != Slot::State::Waiting))
      ++next_;
    finished = next_ >= slots_.size();
    if (finished) return nullptr;
    Slot& slot = slots_[next_];
    if (servers_.find(slot.entry.appName) == servers_.end()) return nullptr;
    if (held_ != 0 && held_ + slot.charge > bound_) return nullptr;
    return &slot;
  }

  void Work() {
    std::map<std::string, std::unique_ptr<MirrorTransfer>> transfers;
    for (;;) {
      Slot* slot = nullptr;
      std::pair<std::string, std::string> server;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        bool finished = false;
        wake_.wait(lock, [&] {
          if (stop_) return true;
          slot = Claimable(finished);
          return slot != nullptr || finished;
        });
        if (stop_ || slot == nullptr) return;
        slot->state = Slot::State::Fetching;
        held_ += slot->charge;
        server = servers_[slot->entry.appName];
      }
      bool usable = false;
      try {
        usable = FetchInto(*slot, server.first, server.second, transfers);
      } catch (...) {
        usable = false;  // the run fetches the entry itself
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot->usable = usable && !stop_;
        slot->state = Slot::State::Done;
      }
      done_.notify_all();
    }
  }

  // One fetch of the slot's entry; false when the run must fetch it itself.
  bool FetchInto(Slot& slot, const std::string& host, const std::string& basePath,
                 std::map<std::string, std::unique_ptr<MirrorTransfer>>& transfers) {
    MirrorTransfer* transfer = nullptr;
    if (auto it = transfers.find(host); it != transfers.end()) {
      transfer = it->second.get();
    } else {
      std::unique_ptr<MirrorTransfer> made = network_.MakeTransfer(host, &cancel_);
      if (!made) return false;
      transfer = made.get();
      transfers[host] = std::move(made);
    }
    platform::File part;
    if (!env_.Open(slot.partPath, platform::File::Mode::Create, part).ok()) return false;
    std::optional<Sha256Stream> sha256;
    if (slot.sha256) sha256.emplace();
    CheckedDownloadSink sink(cancel_, stopFlag_, slot.entry.downloadSize, part,
                             sha256 ? &*sha256 : nullptr);
    Fetched& f = slot.fetched;
    f.host = host;
    f.basePath = basePath;
    f.result = transfer->Fetch(basePath + slot.entry.urlPath + slot.entry.fileName, &sink, &f.sent);
    part.Close();
    f.lastError = LastErrorOf(f.result);
    f.written = sink.written();
    f.sum = sink.sum();
    f.refusal = sink.refusal();
    if (sha256) f.sha256 = sha256->Hex();
    return f.refusal.kind != CheckedDownloadSink::Refusal::Kind::Cancelled && !cancel_;
  }

  platform::Env& env_;
  Network& network_;
  const std::atomic<bool>& cancel_;
  const int32_t first_;
  std::vector<Slot> slots_;
  const uint64_t bound_;
  std::mutex mutex_;
  std::condition_variable wake_;  // workers: a server, room under the bound, a slot, stop
  std::condition_variable done_;  // the run: a slot's fetch ended
  std::map<std::string, std::pair<std::string, std::string>> servers_;
  size_t next_ = 0;
  uint64_t held_ = 0;
  bool stop_ = false;
  std::atomic<bool> stopFlag_{false};
  std::vector<std::thread> workers_;
};

}  // namespace

void DownloadRun::Run() {
  RunGuarded(ERROR_DOWNLOAD, [this] {
    const End end = DownloadEntries();
    if (end != End::Finished && end != End::Stopped) Fail(DownloadFailureCode(end));
  });
}

ScanRun::ScannerError DownloadRun::DownloadFailureCode(End end) const {
  switch (end) {
    case End::NoServerList: return ERROR_CONNECT;
    case End::NoServer:
    case End::ReleaseCheck: return ERROR_DOWNLOAD;
    case End::NoDiskSpace: return ERROR_EXTRACT;
    case End::FileFailed: return fileFailure_;
    case End::Finished:
    case End::Stopped: break;
  }
  return ERROR_NONE;
}

DownloadRun::End DownloadRun::DownloadEntries() {
  platform::Env& env = s_.context.env;
  const uint32_t seed = s_.context.downloadSeed;
  ServerCache cache(s_.context.network,
                    seed != 0 ? seed : env.TickMs() ^ static_cast<uint32_t>(env.NowSeconds()));
  const std::atomic<bool>& cancel = s_.cancel.flag();
  cache.cancel = &cancel;
  bool completed = false;
  DownloadHandler* handler = s_.handlers.download;
  const std::string& appName = s_.target.appName;
  const std::string& launcherFileName = s_.target.launcherFileName;
  const std::string& launcherToolsName = s_.target.launcherToolsName;
  ManifestVerifier verifier(cancel);
  {
    std::string keys, keyError;
    if (!ReadReleaseKeySetting(keys, keyError)) {
      Log(3, "Release check failed: %s", keyError);
      return End::ReleaseCheck;
    }
    if (!verifier.Configure(keys, keyError)) {
      Log(3, "Release check failed: update.public_key is invalid: %s", keyError);
      return End::ReleaseCheck;
    }
  }
  const DownloadResilience resilience = ReadDownloadResilience();
  {
    // A run that was killed may have left downloads waiting; their files are refetched whole,
    // and one already applied is not listed again, so none of them is ever used.
    std::vector<std::string> stale;
    if (env.ListFiles(".", "*.part", stale).ok()) {
      for (const std::string& name : stale) {
        if (env.Remove(name).ok()) Log(2, "Removed an unfinished download: %s", name);
      }
    }
  }
  // The installed version of a form: a file below it would roll the installation back.
  const auto installedVersion = [&](const std::string& form) -> int32_t {
    if (form == appName) return s_.target.mainVersion;
    if (form == appName + kToolsSuffix) return s_.target.launcherVersion;
    if (form == appName + kLocalSuffix) return s_.target.localVersion;
    return 0;
  };
  const auto pendingVersion = [&](const std::string& form) -> std::atomic<int32_t>* {
    if (form == appName) return &MainVersion;
    if (form == appName + kToolsSuffix) return &LauncherVersion;
    if (form == appName + kLocalSuffix) return &LocalVersion;
    return nullptr;
  };
  // The server record of a form, chosen once per run; null when there is none, with `why`.
  End why = End::Finished;
  const auto recordFor = [&](const std::string& form, bool tryOthers) -> ServerRecord* {
    if (ServerRecord* found = FindServerRecord(cache, form)) return found;
    const std::vector<std::string> servers = s_.progress.ServerList(form);
    if (servers.empty()) {
      Log(3, "[%s] Server list is empty.", form);
      why = End::NoServerList;
      return nullptr;
    }
    ServerRecord* made = GetServerRecord(form, servers, cache, tryOthers);
    if (!made && cancel) {
      Log(2, "\tUser Cancel.");
      why = End::Stopped;
      return nullptr;
    }
    if (!made) {
      Log(3, "[%s] Cannot connect download server.", form);
      why = End::NoServer;
    }
    return made;
  };
  // With a key, the signed release decides what an update installs, not the server's list: per
  // form, the manifest of the newest version the list names is verified, every entry must say
  // what it says, and the files it lists above the installed version that the list lacks are
  // fetched as well. A form's stamp rises to that version only when the whole list succeeded.
  std::map<std::string, int32_t> planned;
  if (verifier.enabled()) {
    const std::vector<PatchFileEntry> list = s_.progress.FileList();
    std::vector<std::string> forms;
    for (const PatchFileEntry& e : list) {
      if (!e.recovery && std::find(forms.begin(), forms.end(), e.appName) == forms.end())
        forms.push_back(e.appName);
    }
    for (const std::string& form : forms) {
      std::vector<PatchFileEntry> listed;
      std::vector<std::string> superseded;
      const PatchFileEntry* reference = nullptr;
      for (const PatchFileEntry& e : list) {
        if (e.recovery) continue;
        if (e.appName == form) {
          listed.push_back(e);
          if (reference == nullptr || e.version > reference->version) reference = &e;
        } else if (e.local != 0) {
          superseded.push_back(e.fileName);  // a language package's file replaces the form's
        }
      }
      ServerRecord* record = recordFor(form, resilience.mirrorFallback);
      if (!record) return why;
      std::string reason;
      const ReleaseManifest* manifest =
          verifier.ManifestFor(*record->transfer, record->host, record->basePath, *reference,
                               installedVersion(form), env.NowSeconds(), reason);
      if (cancel) break;
      std::vector<PatchFileEntry> missing;
      if (manifest == nullptr) {
        reason = reference->fileName + ": " + reason;
      } else if (ManifestVerifier::MissingEntries(*manifest, listed, *reference,
                                                  installedVersion(form), superseded, missing,
                                                  reason)) {
        for (PatchFileEntry& e : missing) {
          if ((!launcherFileName.empty() && platform::EqualsNoCase(e.fileName, launcherFileName)) ||
              (!launcherToolsName.empty() && platform::EqualsNoCase(e.fileName, launcherToolsName)))
            e.targetName = launcherFileName;
          Log(2, "[%s] %s version %d: signed but not in the server's list; fetched as well.", form,
              e.fileName, e.version);
          AddFileEntry(std::move(e));
        }
        planned[form] = manifest->version;
        continue;
      }
      Log(3, "Release check failed: [%s] %s", form, reason);
      return End::ReleaseCheck;
    }
  }
  {
    // What the rest of the list puts on disk: each file at the larger of its stored and its
    // downloaded size. Refused up front, so that a full disk never stops the run half-way.
    uint64_t needed = kDiskSpaceMargin + s_.progress.RemainingDiskBytes();
    if (resilience.connections > 1) {
      needed += AheadDiskBytes(s_.progress.FileList(), s_.progress.fileIndex(),
                               resilience.aheadBytes);
    }
    if (!CheckDiskSpace(*this, env, ".", needed, "update the game")) return End::NoDiskSpace;
  }
  // With more than one connection, workers fetch the entries after the current one ahead. With
  // a key only the files whose signed figures are already known (verified above) and match the
  // announced ones are fetched ahead; the others, like files sharing a ".part" name, are left
  // to the run.
  std::unique_ptr<FetchAhead> ahead;
  if (resilience.connections > 1) {
    const std::vector<PatchFileEntry> list = s_.progress.FileList();
    const int32_t first = s_.progress.fileIndex();
    std::vector<FetchAhead::Slot> slots;
    std::map<std::string, int> partNames;
    for (size_t i = static_cast<size_t>(std::max(first, 0)); i < list.size(); ++i) {
      FetchAhead::Slot slot;
      slot.entry = list[i];
      slot.partPath = PartFilePath(list[i].targetName);
      ++partNames[slot.partPath];
      slots.push_back(std::move(slot));
    }
    for (FetchAhead::Slot& slot : slots) {
      const PatchFileEntry& e = slot.entry;
      slot.eligible = !e.skip && e.downloadSize >= 0 && partNames[slot.partPath] == 1;
      if (slot.eligible && verifier.enabled()) {
        const auto plan = planned.find(e.appName);
        const ReleaseManifest* manifest = e.recovery || plan == planned.end()
                                              ? nullptr
                                              : verifier.Verified(e.appName, plan->second);
        std::string reason;
        slot.eligible =
            manifest != nullptr && ManifestVerifier::AnnouncedMatches(*manifest, e, reason);
        slot.sha256 = true;
      }
    }
    ahead = std::make_unique<FetchAhead>(env, s_.context.network, cancel, first, std::move(slots),
                                         resilience.connections, resilience.aheadBytes);
    for (const ServerRecord& record : cache.records)
      ahead->Publish(record.appName, record.host, record.basePath);
  }
  // Waits `ms` on the context's clock, or less when the player cancels.
  const auto backOff = [&](uint32_t ms) {
    const uint32_t start = env.TickMs();
    while (!cancel && env.TickMs() - start < ms) env.SleepFor(10);
  };
  for (;;) {
    PatchFileEntry entry;
    bool last = false;
    if (cancel || !s_.progress.CurrentEntry(entry, last)) break;

    if (entry.skip) {
      // With a key the form's stamp follows its verified manifest instead (after the loop).
      if (!entry.recovery && !verifier.enabled()) {
        if (platform::EqualsNoCase(entry.fileName, launcherFileName) ||
            platform::EqualsNoCase(entry.targetName, launcherToolsName)) {
          RaiseVersion(LauncherVersion, entry.version);
        } else if (entry.local != 0) {
          RaiseVersion(LocalVersion, entry.version);
        } else {
          RaiseVersion(MainVersion, entry.version);
        }
      }
      s_.progress.NextFile(entry.downloadSize);
      if (last) {
        completed = true;
        break;
      }
      continue;
    }

    std::vector<std::string> servers;
    if (resilience.mirrorFallback) servers = s_.progress.ServerList(entry.appName);
    ServerRecord* record = recordFor(entry.appName, resilience.mirrorFallback);
    if (!record) return why;
    const int32_t index = s_.progress.fileIndex();
    const FetchAhead::Slot* fetchedAhead = nullptr;
    if (ahead) {
      ahead->Publish(entry.appName, record->host, record->basePath);
      fetchedAhead = ahead->Take(index);
      // A file fetched from a server the form has left since is fetched again from the new one.
      if (fetchedAhead && (fetchedAhead->fetched.host != record->host ||
                           fetchedAhead->fetched.basePath != record->basePath))
        fetchedAhead = nullptr;
    }

    // One fetch of the entry from the record's server. A failure of the server or of the bytes
    // it sent (the ones a retry or another server may cure) is `damaged`; a failed release check
    // always ends the run.
    bool damaged = false;
    bool manifestFailed = false;
    const auto fetch = [&](const FetchAhead::Slot* fetchedBefore) -> ScannerError {
      damaged = false;
      manifestFailed = false;
      const ReleaseManifest* manifest = nullptr;
      if (verifier.enabled()) {
        std::string reason;
        const auto plan = planned.find(entry.appName);
        if (!entry.recovery && plan != planned.end()) {
          manifest = verifier.Verified(entry.appName, plan->second);
        } else {
          manifest =
              verifier.ManifestFor(*record->transfer, record->host, record->basePath, entry,
                                   installedVersion(entry.appName), env.NowSeconds(), reason);
        }
        if (cancel) return ERROR_CANCELED;
        // Every figure the server announces must be the signed one before a byte is written.
        if (manifest != nullptr && !ManifestVerifier::AnnouncedMatches(*manifest, entry, reason))
          manifest = nullptr;
        if (manifest == nullptr) {
          Log(3, "Release check failed: [%s] %s: %s", entry.appName, entry.fileName, reason);
          damaged = manifestFailed = true;
          return ERROR_DOWNLOAD;
        }
      }

      const std::string path = record->basePath + entry.urlPath + entry.fileName;
      // The download waits in its ".part" until it is applied; the file goes whatever the
      // outcome (a cancel or a failure included), and one a killed run left is truncated here.
      struct PartFile {
        platform::Env& env;
        std::string path;
        platform::File file;
        ~PartFile() {
          file.Close();
          if (env.Exists(path)) env.Remove(path).IgnoreError();
        }
      } part{env, PartFilePath(entry.targetName), {}};
      if (handler) handler->OnFileBegin(entry.fileName);
      Fetched f;
      if (fetchedBefore) {
        // Fetched ahead: counted and logged now, as if it had just arrived.
        f = fetchedBefore->fetched;
        CheckedDownloadSink::LogRefusal(*this, entry.downloadSize, f.refusal);
        if (f.written > 0) {
          if (handler) handler->OnProgress(f.written);
          s_.progress.AddFileBytes(f.written);
        }
      } else {
        if (const platform::Status opened =
                env.Open(part.path, platform::File::Mode::Create, part.file);
            !opened.ok()) {
          Log(3, "[%s] %s file download failed. Cannot write the download: %s", entry.appName,
              entry.fileName, opened.Text());
          damaged = true;
          return ERROR_DOWNLOAD;
        }
        std::optional<Sha256Stream> sha256;
        if (manifest) sha256.emplace();
        CheckedDownloadSink sink(*this, entry.downloadSize, part.file, sha256 ? &*sha256 : nullptr);
        f.host = record->host;
        f.result = record->transfer->Fetch(path, &sink, &f.sent);
        part.file.Close();
        f.lastError = LastErrorOf(f.result);
        f.written = sink.written();
        f.sum = sink.sum();
        if (sha256) f.sha256 = sha256->Hex();
      }
      const auto undo = [&] { s_.progress.TakeBackFileBytes(f.written); };
      // A transfer that failed, or brought nothing (a cancel or a refused piece that came with
      // bytes goes on to the size check).
      const bool transferFailed =
          !f.result.status.ok() && f.result.status.kind() != platform::StatusKind::Cancelled;
      if (transferFailed || f.result.received < 1) {
        undo();
        // The log shows the transfer's older answer: the bytes, or -1..-4 by the failed step.
        Log(3, "[%s] %s file download failed.(%d - %u) - url: %s%s", entry.appName, entry.fileName,
            DownloadCode(f.result), f.lastError, f.host, f.sent);
        damaged = true;
        return ERROR_DOWNLOAD;
      }
      if (f.written != entry.downloadSize) {
        undo();
        Log(3, "%s file size after failed.(receive: %d, known size: %d)", entry.fileName, f.written,
            entry.downloadSize);
        damaged = true;
        return ERROR_INVALID_SIZE;
      }
      if (ChecksumText(f.sum) != entry.downloadChecksum) {
        undo();
        Log(3, "%s file checksum after failed. receive: %s, known checksum: %s", entry.fileName,
            ChecksumText(f.sum), entry.downloadChecksum);
        damaged = true;
        return ERROR_INVALID_FILE;
      }
      if (std::string received = f.sha256, expected;
          manifest && !ManifestVerifier::Matches(*manifest, entry, received,
                                                 static_cast<uint64_t>(f.written), expected)) {
        // Signed releases: a file the manifest does not vouch for is a damaged download.
        undo();
        Log(3, "%s file checksum after failed. receive: %s, known checksum: %s", entry.fileName,
            received, expected);
        damaged = true;
        return ERROR_INVALID_FILE;
      }
      if (!handler) return ERROR_NONE;
      const int32_t code = handler->ApplyDownloadedFile(
          entry.targetName, entry.version, part.path, static_cast<uint64_t>(f.written),
          entry.checksum, entry.size, entry.local, entry.recovery != 0);
      if (code != 0) {
        undo();
        Log(3, "%s file apply failed.", entry.targetName);
        return static_cast<ScannerError>(code);
      }
      std::string found;
      if (!handler->CheckFile(entry.targetName, entry.checksum, entry.size, false, found)) {
        undo();
        Log(3, "%s apply patched file check failed. (result: %s, checksum: %s, size: %d)",
            entry.targetName, found, entry.checksum, entry.size);
        return ERROR_EXTRACT;
      }
      Log(2, "%s file patched.", entry.targetName);
      return ERROR_NONE;
    };

    ScannerError failure = fetch(fetchedAhead);
    // A damaged file is fetched again: first from each other listed server (fallback), then,
    // after a back-off, once more per retry.
    size_t serversTried = 1;
    int32_t retriesDone = 0;
    while (failure != ERROR_NONE && damaged && !cancel) {
      if (resilience.mirrorFallback && serversTried < servers.size() &&
          MoveToNextServer(*record, servers, cache)) {
        ++serversTried;
        Log(2, "[%s] %s: download server %s%s takes over.", entry.appName, entry.fileName,
            record->host, record->basePath);
      } else if (retriesDone < resilience.retries) {
        ++retriesDone;
        serversTried = 1;
        const uint32_t delay = RetryDelayMs(resilience.backoffBaseMs, retriesDone);
        Log(2, "[%s] %s: retry %d of %d in %u ms.", entry.appName, entry.fileName, retriesDone,
            resilience.retries, delay);
        backOff(delay);
        if (cancel) break;
      } else {
        break;
      }
      if (ahead) ahead->Publish(entry.appName, record->host, record->basePath);
      failure = fetch(nullptr);
    }
    if (ahead) ahead->Release(index);
    if (failure == ERROR_CANCELED) break;  // cancelled during the release check
    // With a key a refused file always ends the run: a stamp must not pass over it.
    if (failure != ERROR_NONE &&
        (manifestFailed || verifier.enabled() ||
         !(s_.options.continueOnError || resilience.continueAfterFailure))) {
      // fileIndex still names the entry, so a later StartDownload tries it again.
      fileFailure_ = failure;
      return End::FileFailed;
    }
    if (last) {
      completed = true;
      break;
    }
    s_.progress.NextFile();
  }
  ahead.reset();  // no worker outlives the run, nor any ".part" it fetched
  if (completed) {
    for (const auto& [form, version] : planned) {
      if (std::atomic<int32_t>* pending = pendingVersion(form)) RaiseVersion(*pending, version);
      // What the launcher may start later is looked up in the release just installed.
      if (std::string reason; !verifier.Keep(env, form, version, reason))
        Log(3, "Release check: [%s] the verified manifest cannot be kept: %s", form, reason);
    }
  }
  if (handler) handler->Finish(completed);
  s_.progress.SetRunState(STATE_COMPLETED);
  return End::Finished;
}

}  // namespace patch

// The download run: fetches every entry of the file list, verifies it, hands it to the handler.
#include "patch/download_run.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <optional>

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
    : run_(run), downloadSize_(downloadSize), part_(part), sha256_(sha256) {}

bool CheckedDownloadSink::IsCancelled() { return run_.cancelled(); }

bool CheckedDownloadSink::Write(const void* data, int size) {
  if (run_.cancelled()) {
    run_.Log(2, "\tUser Cancel.");
    return false;
  }
  if (size < 0) return false;
  const int64_t after = int64_t(written_) + size;
  if (int64_t(downloadSize_) < after) {
    run_.Log(3, "\tOver download. file size: %d, download size: %d", downloadSize_,
             static_cast<long long>(after));
    return false;
  }
  if (part_.Write(data, static_cast<size_t>(size)) != size) {
    run_.Log(3, "\tDownload failed. Size: %d", size);
    run_.Log(3, "\tCannot write the download: %s",
             platform::Status::FromSystem(part_.LastError(), part_.AdmittedPath()).Text());
    return false;
  }
  sum_ = ChecksumAdd(sum_, data, static_cast<size_t>(size));
  if (sha256_) sha256_->Add(data, static_cast<size_t>(size));
  written_ += size;  // bounded by downloadSize_ above
  if (DownloadHandler* handler = run_.setup().handlers.download) handler->OnProgress(size);
  run_.progress().AddFileBytes(size);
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
  return r;
}

uint32_t RetryDelayMs(uint32_t baseMs, int32_t retry) {
  uint64_t delay = baseMs;
  for (int32_t i = 1; i < retry && delay < kMaxRetryDelayMs; ++i) delay *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(delay, kMaxRetryDelayMs));
}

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
    const uint64_t needed = kDiskSpaceMargin + s_.progress.RemainingDiskBytes();
    if (!CheckDiskSpace(*this, env, ".", needed, "update the game")) return End::NoDiskSpace;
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

    // One fetch of the entry from the record's server. A failure of the server or of the bytes
    // it sent (the ones a retry or another server may cure) is `damaged`; a failed release check
    // always ends the run.
    bool damaged = false;
    bool manifestFailed = false;
    const auto fetch = [&]() -> ScannerError {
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
      std::string sent;
      const int result = record->transfer->Download(path, &sink, &sent);
      part.file.Close();
      const auto undo = [&] { s_.progress.TakeBackFileBytes(sink.written()); };
      if (result < 1) {
        undo();
        Log(3, "[%s] %s file download failed.(%d - %u) - url: %s%s", entry.appName, entry.fileName,
            result, record->transfer->GetLastError(), record->host, sent);
        damaged = true;
        return ERROR_DOWNLOAD;
      }
      if (sink.written() != entry.downloadSize) {
        undo();
        Log(3, "%s file size after failed.(receive: %d, known size: %d)", entry.fileName,
            sink.written(), entry.downloadSize);
        damaged = true;
        return ERROR_INVALID_SIZE;
      }
      if (sink.ChecksumText() != entry.downloadChecksum) {
        undo();
        Log(3, "%s file checksum after failed. receive: %s, known checksum: %s", entry.fileName,
            sink.ChecksumText(), entry.downloadChecksum);
        damaged = true;
        return ERROR_INVALID_FILE;
      }
      if (std::string received = sha256 ? sha256->Hex() : std::string(), expected;
          manifest && !ManifestVerifier::Matches(*manifest, entry, received,
                                                 static_cast<uint64_t>(sink.written()), expected)) {
        // Signed releases: a file the manifest does not vouch for is a damaged download.
        undo();
        Log(3, "%s file checksum after failed. receive: %s, known checksum: %s", entry.fileName,
            received, expected);
        damaged = true;
        return ERROR_INVALID_FILE;
      }
      if (!handler) return ERROR_NONE;
      const int32_t code = handler->ApplyDownloadedFile(
          entry.targetName, entry.version, part.path, static_cast<uint64_t>(sink.written()),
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

    ScannerError failure = fetch();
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
      failure = fetch();
    }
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

// The download run: fetches every entry of the file list, verifies it, hands it to the handler.
#include "patch/download_run.h"

#include <strings.h>

#include <limits>

#include "config/xenv_struct.h"
#include "patch/checksum.h"
#include "patch/manifest_check.h"
#include "patch/update_scanner.h"
#include "platform/thread.h"

namespace {

constexpr size_t kSinkInitialCapacity = 8192;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

myInternetFileWriter::myInternetFileWriter(UpdateScanner& scanner, int32_t downloadSize)
    : scanner_(scanner), downloadSize_(downloadSize) {
  queue_.Alloc(nullptr, kSinkInitialCapacity);
  const size_t reserve = SinkReserveSize(downloadSize);
  // Without the memory the queue still grows as bytes come, only slower.
  if (reserve > kSinkInitialCapacity) queue_.SetCapacity(reserve);
}

bool myInternetFileWriter::IsCancelled() { return scanner_.cancel.load(); }

bool myInternetFileWriter::Write(const void* data, int size) {
  if (scanner_.cancel) {
    scanner_.Log(2, "\tUser Cancel.");
    return false;
  }
  if (size < 0) return false;
  const int64_t after = int64_t(written_) + size;
  if (int64_t(downloadSize_) < after) {
    scanner_.Log(3, "\tOver download. file size: %d, download size: %d", downloadSize_,
                 static_cast<long long>(after));
    return false;
  }
  sum_ = ChecksumAdd(sum_, data, static_cast<size_t>(size));
  if (queue_.Push(data, static_cast<size_t>(size)) < static_cast<size_t>(size)) {
    scanner_.Log(3, "\tDownload failed. Size: %d", size);
    return false;
  }
  written_ += size;  // bounded by downloadSize_ above
  if (UpdateScanner::DownloadHandler* handler = scanner_.downloadHandler.load()) {
    handler->OnProgress(size);
  }
  scanner_.AddFileBytes(size);
  return true;
}

std::string myInternetFileWriter::ChecksumText() const { return ::ChecksumText(sum_); }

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

ServerRecord* GetServerRecord(const std::string& appName, const std::vector<std::string>& servers,
                              ServerCache& cache) {
  if (ServerRecord* found = FindServerRecord(cache, appName)) return found;
  if (servers.empty()) return nullptr;
  std::string host, basePath;
  XInternetSession2* transfer = nullptr;
  for (const std::string& server : servers) {
    SplitServerText(server, host, basePath);
    auto it = cache.transfers.find(host);
    if (it != cache.transfers.end()) {
      transfer = it->second.get();
      break;
    }
  }
  if (!transfer) {
    SplitServerText(servers[cache.random() % servers.size()], host, basePath);
    std::unique_ptr<XInternetSession2> made = CreateTransfer(host);
    if (!made) return nullptr;
    transfer = made.get();
    cache.transfers[host] = std::move(made);
  }
  cache.records.push_back({appName, host, basePath, transfer});
  return &cache.records.back();
}

int UpdateScanner::download_file() {
  return RunGuarded(ERROR_DOWNLOAD, &UpdateScanner::download_files);
}

int UpdateScanner::download_files() {
  ServerCache cache(platform::TickCountMs() ^ static_cast<uint32_t>(platform::NowSeconds()));
  bool completed = false;
  DownloadHandler* handler = downloadHandler.load();
  ManifestVerifier verifier(cancel);
  {
    std::string keyError;
    if (!verifier.Configure(XEnvStruct::Instance().GetString("update.public_key", ""), keyError)) {
      Log(3, "Release check failed: update.public_key is invalid: %s", keyError);
      Fail(ERROR_DOWNLOAD);
      return 0;
    }
  }
  // The installed version of a form: a file below it would roll the installation back.
  const auto installedVersion = [&](const std::string& form) -> int32_t {
    if (form == appName) return queryMainVersion;
    if (form == appName + kToolsSuffix) return queryLauncherVersion;
    if (form == appName + kLocalSuffix) return queryLocalVersion;
    return 0;
  };
  for (;;) {
    PatchFileEntry entry;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(listMutex_);
      const int32_t index = fileIndex.load();
      if (fileList_.empty() || cancel || index < 0 || static_cast<size_t>(index) >= fileList_.size()) {
        break;
      }
      entry = fileList_[static_cast<size_t>(index)];
      last = static_cast<size_t>(index) + 1 == fileList_.size();
    }

    if (entry.skip) {
      if (!entry.recovery) {
        if (EqualsNoCase(entry.fileName, launcherFileName) ||
            EqualsNoCase(entry.targetName, launcherToolsName)) {
          RaiseVersion(LauncherVersion, entry.version);
        } else if (entry.local != 0) {
          RaiseVersion(LocalVersion, entry.version);
        } else {
          RaiseVersion(MainVersion, entry.version);
        }
      }
      NextFile(entry.downloadSize);
      if (last) {
        completed = true;
        break;
      }
      continue;
    }

    ServerRecord* record = FindServerRecord(cache, entry.appName);
    if (!record) {
      std::vector<std::string> servers = GetServerList(entry.appName);
      if (servers.empty()) {
        Log(3, "[%s] Server list is empty.", entry.appName);
        Fail(ERROR_CONNECT);
        return 0;
      }
      record = GetServerRecord(entry.appName, servers, cache);
      if (!record) {
        Log(3, "[%s] Cannot connect download server.", entry.appName);
        Fail(ERROR_DOWNLOAD);
        return 0;
      }
    }

    const ReleaseManifest* manifest = nullptr;
    if (verifier.enabled()) {
      std::string reason;
      manifest = verifier.ManifestFor(*record->transfer, record->host, record->basePath, entry,
                                      installedVersion(entry.appName), platform::NowSeconds(),
                                      reason);
      if (cancel) break;
      if (manifest == nullptr) {
        Log(3, "Release check failed: [%s] %s: %s", entry.appName, entry.fileName, reason);
        Fail(ERROR_DOWNLOAD);
        return 0;
      }
    }

    const std::string path = record->basePath + entry.urlPath + entry.fileName;
    ScannerError failure = ERROR_NONE;
    {
      myInternetFileWriter sink(*this, entry.downloadSize);
      if (handler) handler->OnFileBegin(entry.fileName);
      std::string sent;
      const int result = record->transfer->Download(path, &sink, &sent);
      const auto undo = [&] { TakeBackFileBytes(sink.written()); };
      if (result < 1) {
        undo();
        Log(3, "[%s] %s file download failed.(%d - %u) - url: %s%s", entry.appName, entry.fileName,
            result, record->transfer->GetLastError(), record->host, sent);
        failure = ERROR_DOWNLOAD;
      } else if (sink.written() != entry.downloadSize) {
        undo();
        Log(3, "%s file size after failed.(receive: %d, known size: %d)", entry.fileName,
            sink.written(), entry.downloadSize);
        failure = ERROR_INVALID_SIZE;
      } else if (sink.ChecksumText() != entry.downloadChecksum) {
        undo();
        Log(3, "%s file checksum after failed. receive: %s, known checksum: %s", entry.fileName,
            sink.ChecksumText(), entry.downloadChecksum);
        failure = ERROR_INVALID_FILE;
      } else if (std::string received, expected;
                 manifest && !ManifestVerifier::Matches(*manifest, entry, sink.data(), sink.size(),
                                                        received, expected)) {
        // Signed releases: a file the manifest does not vouch for is a damaged download.
        undo();
        Log(3, "%s file checksum after failed. receive: %s, known checksum: %s", entry.fileName,
            received, expected);
        failure = ERROR_INVALID_FILE;
      } else if (handler) {
        const int32_t code =
            handler->ApplyFile(entry.targetName, entry.version, sink.data(), sink.size(),
                               entry.checksum, entry.size, entry.local, entry.recovery != 0);
        if (code != 0) {
          undo();
          Log(3, "%s file apply failed.", entry.targetName);
          failure = static_cast<ScannerError>(code);
        } else {
          std::string found;
          if (handler->CheckFile(entry.targetName, entry.checksum, entry.size, false, found)) {
            Log(2, "%s file patched.", entry.targetName);
          } else {
            undo();
            Log(3, "%s apply patched file check failed. (result: %s, checksum: %s, size: %d)",
                entry.targetName, found, entry.checksum, entry.size);
            failure = ERROR_EXTRACT;
          }
        }
      }
    }
    if (failure != ERROR_NONE && !continueOnError) {
      // fileIndex still names the entry, so a later StartDownload tries it again.
      Fail(failure);
      return 0;
    }
    if (last) {
      completed = true;
      break;
    }
    NextFile();
  }
  if (handler) handler->Finish(completed);
  state = STATE_COMPLETED;
  return 0;
}

// The patch-info run: asks the patch server for the three name forms and the corrupted files.
#include <algorithm>

#include "config/settings_tree.h"
#include "patch/connection.h"
#include "patch/manifest_check.h"
#include "platform/thread.h"
#include "patch/update_scanner.h"

namespace patch {

int UpdateScanner::RunQuery() { return RunGuarded(ERROR_DISCONNECTED, &UpdateScanner::QueryForms); }

int UpdateScanner::QueryForms() {
  SetRunState(STATE_QUERYING);
  if (PatchInfoListener* observer = listener.load()) observer->OnQueryBegin();
  try {
    const std::unique_ptr<PatchServerConnection> made = MakeServerConnection();
    PatchServerConnection& connection = *made;
    // The query, run at every start, logs a refused connection only at the most detailed level.
    const bool logFailure = config::SettingsTree::Instance().GetInt("iLogOn", 0) == 2;
    if (!ConnectToServer(connection, logFailure)) return 0;
    {
      std::lock_guard<std::mutex> lock(listMutex_);
      ClearFileListLocked();
    }

    bool stopped = false;  // a request failed: the scanner is no longer this run's
    const std::string tools = appName + kToolsSuffix;
    std::string reply = RequestQuery(connection, tools, queryLauncherVersion, &stopped);
    if (stopped) return 0;
    Log(2, "Query Patch Info. AppName: %s", tools);
    ParseReply(tools, reply, false, 0, 0);

    if (!launcherUpdate) {
      reply = RequestQuery(connection, appName, queryMainVersion, &stopped);
      if (stopped) return 0;
      Log(2, "Query Patch Info. AppName: %s", appName);
      ParseReply(appName, reply, true, 0, 0);
    }
    if (!launcherUpdate) {
      const std::string local = appName + kLocalSuffix;
      reply = RequestQuery(connection, local, queryLocalVersion, &stopped);
      if (stopped) return 0;
      Log(2, "Query Patch Info. AppName: %s", local);
      ParseReply(local, reply, false, 1, 0);
    }

    std::vector<std::string> corrupted = GetCorruptedNames();
    if (!corrupted.empty()) {
      if (static_cast<int64_t>(corrupted.size()) > maxFailedCount.load()) {
        Log(3, "Too many corrupted file. Count: %d", static_cast<int32_t>(corrupted.size()));
        Fail(ERROR_DISCONNECTED);
        return 0;
      }
      reply = RequestFileInfo(connection, appName, corrupted, &stopped);
      if (stopped) return 0;
      Log(2, "Corrupted Patch Info. AppName: %s", appName);
      ParseReply(appName, reply, true, 0, 0);
      std::lock_guard<std::mutex> lock(listMutex_);
      corruptedNames_.clear();
    }
    // With a key, what the server offers (nothing new, too) is believed only up to the signed
    // latest statements.
    {
      std::vector<FormOffer> offers;
      const std::vector<PatchFileEntry> list = GetFileList();
      const auto offer = [&](const std::string& form, int32_t installed, bool always) {
        FormOffer o{form, installed, always || installed > 0, GetServerList(form)};
        for (const PatchFileEntry& e : list) {
          if (e.appName != form) continue;
          o.announced = std::max(o.announced, e.version);
          o.required = true;
        }
        if (o.servers.empty()) o.servers = GetServerList(appName);
        offers.push_back(std::move(o));
      };
      offer(tools, queryLauncherVersion, false);
      if (!launcherUpdate) {
        offer(appName, queryMainVersion, true);
        offer(appName + kLocalSuffix, queryLocalVersion, false);
      }
      std::string keys, reason;
      if (!ReadReleaseKeySetting(keys, reason) ||
          !CheckLatestOffers(keys, offers, cancel, platform::NowSeconds(), reason)) {
        Log(3, "Release check failed: %s", reason);
        Fail(ERROR_DOWNLOAD);
        return 0;
      }
    }
  } catch (const ConnectionException& e) {
    // Only a queue without memory raises here; the run cannot talk to the server.
    Log(3, "Cannot Connect to PatchServer: %s(%d)", e.what(), serverPort.load());
    Fail(ERROR_CONNECT);
    return 0;
  }
  // The state is the last write: once it reads 2 the controller may reuse the scanner.
  PatchInfoListener* observer = listener.load();
  if (observer) observer->OnQueryEnd();
  SetRunState(STATE_QUERY_DONE);
  return 0;
}

}  // namespace patch

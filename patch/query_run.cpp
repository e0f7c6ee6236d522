// The patch-info run: asks the patch server for the three name forms and the corrupted files.
#include <algorithm>

#include "config/settings_tree.h"
#include "patch/connection.h"
#include "patch/manifest_check.h"
#include "patch/query_run.h"

namespace patch {

void QueryRun::Run() {
  RunGuarded(ERROR_DISCONNECTED, [this] {
    const End end = QueryForms();
    if (end == End::Done) {
      // The state is the last write: once it reads 2 the controller may reuse the scanner.
      if (PatchInfoListener* observer = s_.handlers.listener) observer->OnQueryEnd();
      s_.progress.SetRunState(STATE_QUERY_DONE);
    } else if (end != End::Stopped) {
      Fail(QueryFailureCode(end));
    }
  });
}

ScanRun::ScannerError QueryRun::QueryFailureCode(End end) {
  switch (end) {
    case End::NoConnection: return ERROR_CONNECT;
    case End::TooManyCorrupted: return ERROR_DISCONNECTED;
    case End::ReleaseCheckFailed: return ERROR_DOWNLOAD;
    case End::Done:
    case End::Stopped: break;
  }
  return ERROR_NONE;
}

QueryRun::End QueryRun::QueryForms() {
  s_.progress.SetRunState(STATE_QUERYING);
  if (PatchInfoListener* observer = s_.handlers.listener) observer->OnQueryBegin();
  const ScanTarget& t = s_.target;
  const std::string& appName = t.appName;
  try {
    const std::unique_ptr<PatchServerConnection> made = s_.context.network.MakeConnection();
    PatchServerConnection& connection = *made;
    // The query, run at every start, logs a refused connection only at the most detailed level.
    const bool logFailure = config::SettingsTree::Instance().GetInt("iLogOn", 0) == 2;
    if (!ConnectToServer(connection, logFailure)) return End::Stopped;
    s_.progress.ClearFileList(false);

    bool stopped = false;  // a request failed: the scanner is no longer this run's
    const std::string tools = appName + kToolsSuffix;
    std::string reply = RequestQuery(connection, tools, t.launcherVersion, &stopped);
    if (stopped) return End::Stopped;
    Log(2, "Query Patch Info. AppName: %s", tools);
    ParseReply(tools, reply, false, 0, 0);

    if (!s_.progress.launcherUpdate()) {
      reply = RequestQuery(connection, appName, t.mainVersion, &stopped);
      if (stopped) return End::Stopped;
      Log(2, "Query Patch Info. AppName: %s", appName);
      ParseReply(appName, reply, true, 0, 0);
    }
    if (!s_.progress.launcherUpdate()) {
      const std::string local = appName + kLocalSuffix;
      reply = RequestQuery(connection, local, t.localVersion, &stopped);
      if (stopped) return End::Stopped;
      Log(2, "Query Patch Info. AppName: %s", local);
      ParseReply(local, reply, false, 1, 0);
    }

    std::vector<std::string> corrupted = s_.progress.CorruptedNames();
    if (!corrupted.empty()) {
      if (static_cast<int64_t>(corrupted.size()) > s_.options.maxFailedCount) {
        Log(3, "Too many corrupted file. Count: %d", static_cast<int32_t>(corrupted.size()));
        return End::TooManyCorrupted;
      }
      reply = RequestFileInfo(connection, appName, corrupted, &stopped);
      if (stopped) return End::Stopped;
      Log(2, "Corrupted Patch Info. AppName: %s", appName);
      ParseReply(appName, reply, true, 0, 0);
      s_.progress.ClearCorruptedNames();
    }
    // With a key, what the server offers (nothing new, too) is believed only up to the signed
    // latest statements.
    {
      std::vector<FormOffer> offers;
      const std::vector<PatchFileEntry> list = s_.progress.FileList();
      const auto offer = [&](const std::string& form, int32_t installed, bool always) {
        FormOffer o{form, installed, always || installed > 0, s_.progress.ServerList(form)};
        for (const PatchFileEntry& e : list) {
          if (e.appName != form) continue;
          o.announced = std::max(o.announced, e.version);
          o.required = true;
        }
        if (o.servers.empty()) o.servers = s_.progress.ServerList(appName);
        offers.push_back(std::move(o));
      };
      offer(tools, t.launcherVersion, false);
      if (!s_.progress.launcherUpdate()) {
        offer(appName, t.mainVersion, true);
        offer(appName + kLocalSuffix, t.localVersion, false);
      }
      std::string keys, reason;
      if (!ReadReleaseKeySetting(keys, reason) ||
          !CheckLatestOffers(s_.context.network, keys, offers, s_.cancel.flag(),
                             s_.context.env.NowSeconds(), reason)) {
        Log(3, "Release check failed: %s", reason);
        return End::ReleaseCheckFailed;
      }
    }
  } catch (const ConnectionException& e) {
    // Only a queue without memory raises here; the run cannot talk to the server.
    Log(3, "Cannot Connect to PatchServer: %s(%d)", e.what(), t.serverPort);
    return End::NoConnection;
  }
  return End::Done;
}

}  // namespace patch

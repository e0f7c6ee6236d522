// The checking run: compares the installed files with the server's check lists and asks for the
// entries of every file that fails.
#include "patch/connection.h"
#include "patch/tokens.h"
#include "patch/update_scanner.h"
#include "platform/ascii_text.h"
#include "storage/name_scrambler.h"

namespace patch {

void UpdateScanner::CompareCheckList(std::set<std::string>& seen,
                                     std::vector<std::string>& failed) {
  checkIndex = 0;
  // Only this thread changes the lines, so it may read them without the lock.
  for (const std::string& line : checkLines_) {
    if (cancel) {
      Log(2, "\tUser Cancel.");
      failed.clear();
      return;
    }
    std::vector<std::string> fields = SplitTokens(platform::TrimBlanks(line), ":");
    if (fields.size() >= 3) {
      std::string name = fields[0];
      if (platform::EqualsNoCase(name, launcherToolsName)) name = launcherFileName;
      const std::string display = storage::IsEncodedName(name) ? storage::DecodeName(name) : name;
      if (seen.count(name)) {
        Log(2, "\t[Already Checked] %s", display);
      } else {
        seen.insert(name);
        const int32_t size = ParseReplyInt(fields[2]);
        std::string result;
        DownloadHandler* handler = downloadHandler.load();
        // Without a handler nothing can be checked, and nothing is called broken.
        if (handler && !handler->CheckFile(name, fields[1], size, false, result)) {
          failed.push_back(name);
          Log(3, "\t[Check FAILED] %s: %s(%s) -> %s, %d)", result, display, name, fields[1], size);
        }
      }
    }
    checkIndex.fetch_add(1);
  }
}

int UpdateScanner::RunChecking() {
  return RunGuarded(ERROR_DISCONNECTED, &UpdateScanner::CheckForms);
}

int UpdateScanner::CheckForms() {
  SetRunState(STATE_CHECK_QUERYING);
  try {
    const std::unique_ptr<PatchServerConnection> made = context_.network.MakeConnection();
    PatchServerConnection& connection = *made;
    if (!ConnectToServer(connection, true)) return 0;

    struct Form {
      std::string name;
      int32_t version;
      int32_t local;
    };
    const Form forms[] = {
        {appName + kLocalSuffix, queryLocalVersion, 1},
        {appName + kToolsSuffix, queryLauncherVersion, 0},
        {appName, queryMainVersion, 0},
    };
    std::set<std::string> seen;
    std::vector<std::string> failed;
    bool stopped = false;  // a request failed: the scanner is no longer this run's
    for (const Form& form : forms) {
      if (&form == &forms[2]) SetRunState(STATE_CHECK_QUERYING);
      std::string text = RequestCheckList(connection, form.name, form.version, &stopped);
      if (stopped) return 0;
      std::vector<std::string> lines = SplitTokens(text, "\n");
      const int32_t count = static_cast<int32_t>(lines.size());
      {
        std::lock_guard<std::mutex> lock(listMutex_);
        checkLines_ = std::move(lines);
      }
      Log(2, "Query Checking List. AppName: %s, Count: %d", form.name, count);
      SetRunState(STATE_CHECKING);
      failed.clear();
      CompareCheckList(seen, failed);
      if (failed.empty()) continue;
      if (static_cast<int64_t>(failed.size()) > maxFailedCount.load()) {
        Log(3, "Too many failed file. Count: %d", static_cast<int32_t>(failed.size()));
        Fail(ERROR_DISCONNECTED);
        return 0;
      }
      std::string reply = RequestFileInfo(connection, form.name, failed, &stopped);
      if (stopped) return 0;
      Log(2, "Recovery File Info. AppName: %s", form.name);
      ParseReply(form.name, reply, false, form.local, 1);
    }
  } catch (const ConnectionException& e) {
    Log(3, "Cannot Connect to PatchServer: %s(%d)", e.what(), serverPort.load());
    Fail(ERROR_CONNECT);
    return 0;
  }
  SetRunState(STATE_CHECK_DONE);
  return 0;
}

}  // namespace patch

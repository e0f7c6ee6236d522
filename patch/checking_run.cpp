// The checking run: compares the installed files with the server's check lists and asks for the
// entries of every file that fails.
#include "patch/connection.h"
#include "patch/tokens.h"
#include "patch/checking_run.h"
#include "platform/ascii_text.h"
#include "storage/name_scrambler.h"

namespace patch {

// Walks the progress model's check lines in order. Each line is trimmed and split on ":"; a line
// with fewer than three fields is passed over but still advances the model. `seen` lives across
// lists, so a name that an earlier list already checked is only logged here. A cancel empties
// `failed` and returns at once, leaving the current line unadvanced.
void CheckingRun::CompareCheckList(std::set<std::string>& seen, std::vector<std::string>& failed) {
  const ScanTarget& t = s_.target;
  for (const std::string& line : s_.progress.CheckLines()) {
    if (cancelled()) {
      Log(2, "\tUser Cancel.");
      failed.clear();
      return;
    }
    std::vector<std::string> fields = SplitTokens(platform::TrimBlanks(line), ":");
    if (fields.size() >= 3) {
      std::string name = fields[0];
      // The mapping comes before the `seen` test, so the tools name and the launcher file name
      // count as one entry.
      if (platform::EqualsNoCase(name, t.launcherToolsName)) name = t.launcherFileName;
      // Only the log lines show the plain name; most lines pass without one.
      const auto display = [&name] {
        return storage::IsEncodedName(name) ? storage::DecodeName(name) : name;
      };
      if (!seen.insert(name).second) {
        Log(2, "\t[Already Checked] %s", display());
      } else {
        // For a line "x:y:10" the file "x" is checked against "y" with size 10.
        const int32_t size = ParseReplyInt(fields[2]);
        std::string result;
        DownloadHandler* handler = s_.handlers.download;
        // Without a handler nothing can be checked, and nothing is called broken.
        if (handler && !handler->CheckFile(name, fields[1], size, false, result)) {
          failed.push_back(name);
          Log(3, "\t[Check FAILED] %s: %s(%s) -> %s, %d)", result, display(), name, fields[1],
              size);
        }
      }
    }
    s_.progress.NextCheckLine();
  }
}

// Done sets STATE_CHECK_DONE; Stopped changes no state, since the scanner is no longer this run's;
// every other end fails with the code from CheckingFailureCode.
void CheckingRun::Run() {
  RunGuarded(ERROR_DISCONNECTED, [this] {
    const End end = CheckForms();
    if (end == End::Done) {
      s_.progress.SetRunState(STATE_CHECK_DONE);
    } else if (end != End::Stopped) {
      Fail(CheckingFailureCode(end));
    }
  });
}

// Done and Stopped map to ERROR_NONE, though Run never passes them here.
ScanRun::ScannerError CheckingRun::CheckingFailureCode(End end) {
  switch (end) {
    case End::NoConnection: return ERROR_CONNECT;
    case End::TooManyFailed: return ERROR_DISCONNECTED;
    case End::Done:
    case End::Stopped: break;
  }
  return ERROR_NONE;
}

// Checks three lists in fixed order (local, tools, main) over one connection, which the unique_ptr
// releases on every return. For each list the text is fetched, split into lines and compared. If
// any file failed and their count stays within maxFailedCount, the entries of those files are
// requested and parsed. Only the local form passes 1 as its local flag.
CheckingRun::End CheckingRun::CheckForms() {
  s_.progress.SetRunState(STATE_CHECK_QUERYING);
  const ScanTarget& t = s_.target;
  try {
    const std::unique_ptr<PatchServerConnection> made = s_.context.network.MakeConnection();
    PatchServerConnection& connection = *made;
    if (!ConnectToServer(connection, true)) return End::Stopped;

    struct Form {
      std::string name;
      int32_t version;
      int32_t local;
    };
    const Form forms[] = {
        {t.appName + kLocalSuffix, t.localVersion, 1},
        {t.appName + kToolsSuffix, t.launcherVersion, 0},
        {t.appName, t.mainVersion, 0},
    };
    std::set<std::string> seen;
    std::vector<std::string> failed;
    bool stopped = false;  // a request failed: the scanner is no longer this run's
    for (const Form& form : forms) {
      if (&form == &forms[2]) s_.progress.SetRunState(STATE_CHECK_QUERYING);
      std::string text = RequestCheckList(connection, form.name, form.version, &stopped);
      if (stopped) return End::Stopped;
      std::vector<std::string> lines = SplitTokens(text, "\n");
      const int32_t count = static_cast<int32_t>(lines.size());
      s_.progress.SetCheckLines(std::move(lines));
      Log(2, "Query Checking List. AppName: %s, Count: %d", form.name, count);
      s_.progress.SetRunState(STATE_CHECKING);
      // `failed` restarts for each list while `seen` does not, so each request names only the
      // failures of its own list.
      failed.clear();
      CompareCheckList(seen, failed);
      if (failed.empty()) continue;
      // Only a count above the limit stops the run: with maxFailedCount 10, ten failures still
      // request their entries and eleven end in TooManyFailed.
      if (static_cast<int64_t>(failed.size()) > s_.options.maxFailedCount) {
        Log(3, "Too many failed file. Count: %d", static_cast<int32_t>(failed.size()));
        return End::TooManyFailed;
      }
      std::string reply = RequestFileInfo(connection, form.name, failed, &stopped);
      if (stopped) return End::Stopped;
      Log(2, "Recovery File Info. AppName: %s", form.name);
      ParseReply(form.name, reply, false, form.local, 1);
    }
  } catch (const ConnectionException& e) {
    Log(3, "Cannot Connect to PatchServer: %s(%d)", e.what(), t.serverPort);
    return End::NoConnection;
  }
  return End::Done;
}

}  // namespace patch

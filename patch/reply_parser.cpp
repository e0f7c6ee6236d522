// Turning query and file-info replies into the scanner's file list and server lists.
#include "patch/tokens.h"
#include "patch/scan_run.h"
#include "platform/ascii_text.h"

namespace patch {

namespace {

using platform::EqualsNoCase;
using platform::StartsWithNoCase;

// All three prefixes are matched without regard to case, and a VERSION line is skipped.
constexpr std::string_view kVersionPrefix = "VERSION : ";
constexpr std::string_view kServerListPrefix = "SERVER_LIST : ";
// This line only sets the progress model's continue flag; nothing else is read from it.
constexpr std::string_view kContinuePrefix = "continue ...";
// The seven fields are name, version, installed size, checksum, download size, download checksum
// and url path, in the order ParseReply maps them.
constexpr size_t kFileFieldCount = 7;

}  // namespace

void ScanRun::AddFileEntry(PatchFileEntry entry) {
  std::vector<ScanProgress::Decision> decisions;
  // Admission is decided inside the progress model. Only the first refused entry of a name is
  // logged, later ones are dropped silently, and an admitted entry returns the old-versus-new
  // choices made.
  switch (s_.progress.AdmitFileEntry(entry, decisions)) {
    case ScanProgress::Admission::FirstTurnedAway:
      Log(3, "Too many entries of one file. Name: %s, Count: %d", entry.fileName,
          static_cast<int32_t>(kMaxEntriesPerFileName));
      return;
    case ScanProgress::Admission::TurnedAway: return;
    case ScanProgress::Admission::Admitted: break;
  }
  // Lines and the listener run outside the list lock: a handler may read the scanner.
  for (const ScanProgress::Decision& d : decisions) {
    Log(2,
        d.newWins ? "new file select. old file pass. %s, old: local(%d), version(%d) new: "
                    "local(%d), version(%d)"
                  : "old file select. new file pass. %s, old: local(%d), version(%d) new: "
                    "local(%d), version(%d)",
        entry.fileName, d.oldLocal, d.oldVersion, entry.local, entry.version);
  }
  // The listener sees the entry before it is moved into the list.
  if (PatchInfoListener* observer = s_.handlers.listener) {
    observer->OnFileEntry(entry.fileName, entry.urlPath, entry.version, entry.downloadSize,
                          entry.checksum, entry.size, entry.local);
  }
  s_.progress.AppendFileEntry(std::move(entry));
}

void ScanRun::ParseReply(const std::string& name, const std::string& reply, bool clearOnLauncher,
                         int32_t local, int32_t recovery) {
  std::vector<std::string> lines = SplitTokens(reply, "\n");
  Log(2, "Command Received. Count: %d", static_cast<int32_t>(lines.size()));
  for (const std::string& line : lines) {
    Log(2, "\tCommand: %s", line);
    if (StartsWithNoCase(line, kVersionPrefix)) continue;
    if (StartsWithNoCase(line, kServerListPrefix)) {
      s_.progress.SetServerList(
          name, SplitTokens(std::string_view(line).substr(kServerListPrefix.size()), ":"));
      continue;
    }
    if (StartsWithNoCase(line, kContinuePrefix)) {
      s_.progress.SetContinueQuery();
      continue;
    }
    std::vector<std::string> fields = SplitTokens(line, ":");
    // Lines with another field count are skipped, and once a launcher update is found, later file
    // lines are ignored.
    if (fields.size() != kFileFieldCount || s_.progress.launcherUpdate()) continue;

    PatchFileEntry entry;
    entry.appName = name;
    entry.fileName = fields[0];
    entry.targetName = fields[0];
    entry.version = ParseReplyInt(fields[1]);
    entry.size = ParseReplyInt(fields[2]);
    entry.checksum = fields[3];
    entry.downloadSize = ParseReplyInt(fields[4]);
    entry.downloadChecksum = fields[5];
    entry.urlPath = fields[6];
    entry.local = local;
    entry.recovery = recovery ? 1 : 0;

    const ScanTarget& t = s_.target;
    // Either launcher name matches without regard to case; an empty name matches nothing.
    bool isLauncher =
        (!t.launcherFileName.empty() && EqualsNoCase(entry.fileName, t.launcherFileName)) ||
        (!t.launcherToolsName.empty() && EqualsNoCase(entry.fileName, t.launcherToolsName));
    if (!isLauncher) {
      AddFileEntry(std::move(entry));
      continue;
    }
    // An equal or lower version is skipped, so only a newer launcher sets the update flag.
    if (entry.version <= t.launcherVersion) continue;  // already installed
    // An entry found under the tools name is still installed under the launcher file name.
    entry.targetName = t.launcherFileName;
    s_.progress.SetLauncherUpdate(true);
    // With clearOnLauncher, the list keeps only the launcher entry and the loop stops at once, so
    // later server-list or continue lines are not read.
    if (clearOnLauncher) s_.progress.ClearFileList(true);
    AddFileEntry(std::move(entry));
    if (clearOnLauncher) break;
  }
}

}  // namespace patch

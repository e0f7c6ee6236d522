// Turning query and file-info replies into the scanner's file list and server lists.
#include "patch/tokens.h"
#include "patch/update_scanner.h"
#include "platform/ascii_text.h"

namespace patch {

namespace {

using platform::EqualsNoCase;
using platform::StartsWithNoCase;

constexpr std::string_view kVersionPrefix = "VERSION : ";
constexpr std::string_view kServerListPrefix = "SERVER_LIST : ";
constexpr std::string_view kContinuePrefix = "continue ...";
constexpr size_t kFileFieldCount = 7;

}  // namespace

void UpdateScanner::SetServerList(const std::string& name,
                                  const std::vector<std::string>& servers) {
  if (servers.empty()) return;
  std::lock_guard<std::mutex> lock(listMutex_);
  serverLists_[name] = servers;
}

void UpdateScanner::AddFileEntry(PatchFileEntry entry) {
  struct Decision {
    int32_t oldLocal, oldVersion;
    bool newWins;
  };
  std::vector<Decision> decisions;
  bool turnedAway = false, firstTurnedAway = false;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    NamedEntries& same = entriesByName_[entry.fileName];
    if (same.positions.size() >= kMaxEntriesPerFileName) {
      turnedAway = true;
      firstTurnedAway = !same.full;
      same.full = true;
    } else {
      for (size_t position : same.positions) {
        PatchFileEntry& old = fileList_[position];
        const bool newWins = entry.local > old.local || entry.version >= old.version;
        if (newWins) {
          old.skip = 1;
        } else {
          entry.skip = 1;
        }
        decisions.push_back({old.local, old.version, newWins});
      }
    }
  }
  if (turnedAway) {
    if (firstTurnedAway) {
      Log(3, "Too many entries of one file. Name: %s, Count: %d", entry.fileName,
          static_cast<int32_t>(kMaxEntriesPerFileName));
    }
    return;
  }
  // Lines and the listener run outside the list lock: a handler may read the scanner.
  for (const Decision& d : decisions) {
    Log(2,
        d.newWins ? "new file select. old file pass. %s, old: local(%d), version(%d) new: "
                    "local(%d), version(%d)"
                  : "old file select. new file pass. %s, old: local(%d), version(%d) new: "
                    "local(%d), version(%d)",
        entry.fileName, d.oldLocal, d.oldVersion, entry.local, entry.version);
  }
  if (PatchInfoListener* observer = listener.load()) {
    observer->OnFileEntry(entry.fileName, entry.urlPath, entry.version, entry.downloadSize,
                          entry.checksum, entry.size, entry.local);
  }
  int32_t downloadSize = entry.downloadSize;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    entriesByName_[entry.fileName].positions.push_back(fileList_.size());
    fileList_.push_back(std::move(entry));
  }
  // Atomic addition wraps instead of overflowing.
  totalBytes.fetch_add(downloadSize);
}

void UpdateScanner::ClearFileListLocked() {
  fileList_.clear();
  entriesByName_.clear();
}

void UpdateScanner::ParseReply(const std::string& name, const std::string& reply,
                               bool clearOnLauncher, int32_t local, int32_t recovery) {
  std::vector<std::string> lines = SplitTokens(reply, "\n");
  Log(2, "Command Received. Count: %d", static_cast<int32_t>(lines.size()));
  for (const std::string& line : lines) {
    Log(2, "\tCommand: %s", line);
    if (StartsWithNoCase(line, kVersionPrefix)) continue;
    if (StartsWithNoCase(line, kServerListPrefix)) {
      SetServerList(name,
                    SplitTokens(std::string_view(line).substr(kServerListPrefix.size()), ":"));
      continue;
    }
    if (StartsWithNoCase(line, kContinuePrefix)) {
      continueQuery = true;
      continue;
    }
    std::vector<std::string> fields = SplitTokens(line, ":");
    if (fields.size() != kFileFieldCount || launcherUpdate) continue;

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

    bool isLauncher =
        (!launcherFileName.empty() && EqualsNoCase(entry.fileName, launcherFileName)) ||
        (!launcherToolsName.empty() && EqualsNoCase(entry.fileName, launcherToolsName));
    if (!isLauncher) {
      AddFileEntry(std::move(entry));
      continue;
    }
    if (entry.version <= queryLauncherVersion.load()) continue;  // already installed
    entry.targetName = launcherFileName;
    launcherUpdate = true;
    if (clearOnLauncher) {
      {
        std::lock_guard<std::mutex> lock(listMutex_);
        ClearFileListLocked();
      }
      totalBytes = 0;
    }
    AddFileEntry(std::move(entry));
    if (clearOnLauncher) break;
  }
}

}  // namespace patch

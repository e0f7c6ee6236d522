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
    std::string fileName;
    int32_t oldLocal, oldVersion;
    bool newWins;
  };
  std::vector<Decision> decisions;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    for (PatchFileEntry& old : fileList_) {
      if (old.fileName != entry.fileName) continue;
      bool newWins = entry.local > old.local || entry.version >= old.version;
      if (newWins) {
        old.skip = 1;
      } else {
        entry.skip = 1;
      }
      decisions.push_back({old.fileName, old.local, old.version, newWins});
    }
  }
  // Lines and the listener run outside the list lock: a handler may read the scanner.
  for (const Decision& d : decisions) {
    Log(2,
        d.newWins ? "new file select. old file pass. %s, old: local(%d), version(%d) new: "
                    "local(%d), version(%d)"
                  : "old file select. new file pass. %s, old: local(%d), version(%d) new: "
                    "local(%d), version(%d)",
        d.fileName, d.oldLocal, d.oldVersion, entry.local, entry.version);
  }
  if (PatchInfoListener* observer = listener.load()) {
    observer->OnFileEntry(entry.fileName, entry.urlPath, entry.version, entry.downloadSize,
                          entry.checksum, entry.size, entry.local);
  }
  int32_t downloadSize = entry.downloadSize;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    fileList_.push_back(std::move(entry));
  }
  // Atomic addition wraps instead of overflowing.
  totalBytes.fetch_add(downloadSize);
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
        fileList_.clear();
      }
      totalBytes = 0;
    }
    AddFileEntry(std::move(entry));
    if (clearOnLauncher) break;
  }
}

}  // namespace patch

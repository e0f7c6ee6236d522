#include "apply/file_replace.h"

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "config/report.h"
#include "platform/ascii_text.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "apply/version_stamps.h"
#include "storage/native_files.h"

namespace apply {

using config::ReportSystemError;

namespace {

constexpr const char* kNew = ".new";
constexpr const char* kOld = ".old";
constexpr int kMaxFolderDepth = 16;

// Writes and flushes; false on any failure, with its reason in `error`.
bool WriteFlushed(const std::string& path, std::string_view data, platform::SystemError& error) {
  platform::File file;
  if (file.Open(path, platform::File::Mode::Create) &&
      (data.empty() || file.Write(data.data(), data.size()) == static_cast<int64_t>(data.size())) &&
      file.Sync()) {
    return true;
  }
  error = file.LastError();
  return false;
}

void DeleteQuietly(const std::string& path) {
  platform::ClearAttributes(path);
  platform::DeleteFile(path);
}

// Flushes the folder of `path`; a failure is reported with the folder.
bool FlushFolderOf(const std::string& path) {
  const std::string folder = platform::DirectoryOf(path);
  if (platform::SyncDirectory(folder)) return true;
  ReportSystemError(platform::LastFileError(), folder);
  return false;
}

bool EndsWith(const std::string& name, const char* suffix) {
  const std::string s(suffix);
  return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
}

// `relative` is the path below the folder the pass started in.
bool SettleFolder(const std::string& folder, const std::string& relative, bool recursive, int depth,
                  const ReplacedFileFilter& replaced) {
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  const std::string below = relative.empty() ? relative : relative + "/";
  const std::vector<std::string> listed = platform::ListFiles(folder, "*");
  std::set<std::string> present(listed.begin(), listed.end());
  bool whole = true;
  bool changed = false;
  auto remove = [&](const std::string& name) {
    platform::ClearAttributes(prefix + name);
    if (platform::DeleteFile(prefix + name)) {
      present.erase(name);
      changed = true;
    } else {
      whole = false;
    }
  };
  auto rename = [&](const std::string& from, const std::string& to) {
    platform::ClearAttributes(prefix + from);
    if (platform::RenameFile(prefix + from, prefix + to)) {
      present.erase(from);
      present.insert(to);
      changed = true;
    } else {
      whole = false;
    }
  };
  // The base name of a sibling the launcher may have made, or empty.
  auto baseOf = [&](const std::string& name, const char* suffix) {
    if (!EndsWith(name, suffix) || !present.count(name)) return std::string();
    std::string base = name.substr(0, name.size() - 4);
    return replaced(below + base) ? base : std::string();
  };
  // ".new" first: finishing a replace may turn an ".old" beside a missing name into garbage.
  for (const std::string& name : listed) {
    const std::string base = baseOf(name, kNew);
    if (base.empty()) continue;
    if (!present.count(base) && present.count(base + kOld)) {
      rename(name, base);
    } else {
      remove(name);
    }
  }
  for (const std::string& name : listed) {
    const std::string base = baseOf(name, kOld);
    if (base.empty()) continue;
    if (present.count(base)) {
      remove(name);
    } else {
      rename(name, base);
    }
  }
  if (changed && !platform::SyncDirectory(folder.empty() ? "." : folder)) whole = false;
  if (recursive && depth < kMaxFolderDepth) {
    for (const std::string& sub : platform::ListFolders(folder)) {
      if (!SettleFolder(prefix + sub, below + sub, true, depth + 1, replaced)) whole = false;
    }
  }
  return whole;
}

}  // namespace

bool ReplaceFile(const std::string& destination, const std::string& source) {
  platform::ClearAttributes(destination);
  if (!platform::FileExists(source)) {
    platform::DeleteFile(destination);
    return false;
  }
  platform::ClearAttributes(source);
  // The rename replaces destination atomically, so it is never missing in between.
  if (!platform::RenameFile(source, destination)) return false;
  return platform::SyncDirectory(platform::DirectoryOf(destination));
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return true;
  return platform::CreateDirectories(path);
}

bool WriteWholeFile(const std::string& path, std::string_view data) {
  platform::ClearAttributes(path);
  platform::SystemError error;
  if (!WriteFlushed(path, data, error)) {
    ReportSystemError(error, path);
    DeleteQuietly(path);
    return false;
  }
  return FlushFolderOf(path);
}

bool ReplaceThroughSibling(const std::string& target, std::string_view data) {
  const std::string temp = target + kNew;

  // The new file keeps the permission bits of the one it replaces (an executable stays
  // executable). Set-user and set-group bits are never carried over to downloaded content.
  const int bits = platform::PermissionBits(target);
  DeleteQuietly(temp);
  platform::SystemError error;
  if (!WriteFlushed(temp, data, error)) {
    ReportSystemError(error, temp);
    DeleteQuietly(temp);
    return false;
  }
  if (bits >= 0 && !platform::SetPermissionBits(temp, bits)) {
    ReportSystemError(platform::LastFileError(), temp);
    DeleteQuietly(temp);
    return false;
  }

  // One rename replaces the installed file, so the name is never missing; a running executable
  // keeps running from its old content.
  platform::ClearAttributes(target);
  if (!platform::RenameFile(temp, target)) {
    error = platform::LastFileError();
    DeleteQuietly(temp);
    ReportSystemError(error, temp);
    return false;
  }
  if (!FlushFolderOf(target)) return false;
  DeleteQuietly(target + kOld);  // left by an earlier launcher's replace, if any
  return true;
}

bool FinishInterruptedReplacesIn(const std::string& folder, bool recursive,
                                 const ReplacedFileFilter& replaced) {
  if (!platform::IsDirectory(folder.empty() ? "." : folder)) return true;
  return SettleFolder(folder, "", recursive, 0, replaced);
}

bool FinishInterruptedReplaces(const std::string& gamePath, const std::string& launcherFileName) {
  auto leafOf = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  // In the game folder: native files, the launcher itself and everything under "Resource/".
  bool whole = FinishInterruptedReplacesIn(
      gamePath.empty() ? "." : gamePath, true, [&](const std::string& relative) {
        const std::string leaf = leafOf(relative);
        return storage::IsNativeFile(relative) || storage::IsNativeFile(leaf) ||
               (!launcherFileName.empty() && platform::EqualsNoCase(leaf, launcherFileName)) ||
               platform::EqualsNoCase(relative.substr(0, 9), "Resource/");
      });
  // In the working folder: the stamps, and the files moved into the HackShield and Redist
  // folders.
  const std::pair<const char*, std::function<bool(const std::string&)>> others[] = {
      {".",
       [](const std::string& name) {
         return name == kMainVersionStamp || name == kLauncherVersionStamp ||
                name == kLocalVersionStamp;
       }},
      {storage::kHackShieldFolder,
       [](const std::string& name) { return storage::IsHackShieldFile(name); }},
      {storage::kMilesFolder, [](const std::string& name) { return storage::IsMilesFile(name); }},
  };
  for (const auto& [folder, filter] : others) {
    if (!FinishInterruptedReplacesIn(folder, false, filter)) whole = false;
  }
  return whole;
}

}  // namespace apply

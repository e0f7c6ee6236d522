#include "apply/file_replace.h"

#include <cerrno>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "apply/version_stamps.h"
#include "platform/ascii_text.h"
#include "platform/files.h"
#include "storage/native_files.h"

namespace apply {

using platform::Env;
using platform::Status;

namespace {

constexpr const char* kNew = ".new";
constexpr const char* kOld = ".old";
constexpr int kMaxFolderDepth = 16;

// Writes and flushes; the failure names `path`.
Status WriteFlushed(Env& env, const std::string& path, std::string_view data) {
  platform::File file;
  if (Status opened = env.Open(path, platform::File::Mode::Create, file); !opened.ok())
    return opened;
  if (!data.empty() && file.Write(data.data(), data.size()) != static_cast<int64_t>(data.size()))
    return Status::FromSystem(file.LastError(), path, "write");
  if (!file.Sync()) return Status::FromSystem(file.LastError(), path, "sync");
  return Status::Ok();
}

// Leftovers: a failure to remove one changes nothing for the caller.
void DeleteQuietly(Env& env, const std::string& path) {
  env.ClearAttributes(path).IgnoreError();
  env.Remove(path).IgnoreError();
}

Status FlushFolderOf(Env& env, const std::string& path) {
  return env.SyncFolder(platform::DirectoryOf(path));
}

bool EndsWith(const std::string& name, const char* suffix) {
  const std::string s(suffix);
  return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
}

// Moves `from` over `to`. Where the system will not replace `to` in place but lets it be renamed
// (Windows, while a program runs from it or a handle that allows its deletion holds it), `to`
// first moves aside to its ".old" and `from` then takes the name; the running program keeps its
// file under the ".old" name, which the caller deletes once the folder is flushed (or the
// start-up pass does, after the program ended). A failure answers the first refusal, with `to`
// back under its name; a file open without that sharing cannot be moved aside and stays.
Status RenameOver(Env& env, const std::string& from, const std::string& to, bool& movedAside) {
  movedAside = false;
  Status renamed = env.Rename(from, to);
  if (renamed.ok() || renamed.kind() == platform::StatusKind::NotFound || !env.Exists(to) ||
      env.IsFolder(to))
    return renamed;
  const std::string aside = to + kOld;
  env.ClearAttributes(aside).IgnoreError();
  if (!env.Rename(to, aside).ok()) return renamed;
  if (env.Rename(from, to).ok()) {
    movedAside = true;
    return Status::Ok();
  }
  env.Rename(aside, to).IgnoreError();
  return renamed;
}

// Keeps the first failure of a pass that goes on after one.
void Note(Status& first, Status next) {
  if (first.ok() && !next.ok()) first = std::move(next);
}

// `relative` is the path below the folder the pass started in.
Status SettleFolder(Env& env, const std::string& folder, const std::string& relative,
                    bool recursive, int depth, const ReplacedFileFilter& replaced) {
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  const std::string below = relative.empty() ? relative : relative + "/";
  const std::string here = folder.empty() ? "." : folder;
  std::vector<std::string> listed;
  Status first = env.ListFiles(here, "*", listed);
  std::set<std::string> present(listed.begin(), listed.end());
  bool changed = false;
  auto remove = [&](const std::string& name) {
    env.ClearAttributes(prefix + name).IgnoreError();
    Status removed = env.Remove(prefix + name);
    if (removed.ok()) {
      present.erase(name);
      changed = true;
    }
    Note(first, std::move(removed));
  };
  auto rename = [&](const std::string& from, const std::string& to) {
    env.ClearAttributes(prefix + from).IgnoreError();
    Status renamed = env.Rename(prefix + from, prefix + to);
    if (renamed.ok()) {
      present.erase(from);
      present.insert(to);
      changed = true;
    }
    Note(first, std::move(renamed));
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
  if (changed) Note(first, env.SyncFolder(here));
  if (recursive && depth < kMaxFolderDepth) {
    std::vector<std::string> folders;
    Note(first, env.ListFolders(here, folders));
    for (const std::string& sub : folders)
      Note(first, SettleFolder(env, prefix + sub, below + sub, true, depth + 1, replaced));
  }
  return first;
}

}  // namespace

Status ReplaceFile(Env& env, const std::string& destination, const std::string& source) {
  env.ClearAttributes(destination).IgnoreError();
  if (!env.Exists(source)) {
    env.Remove(destination).IgnoreError();
    return Status::Failure(platform::StatusKind::NotFound, platform::ErrnoError(ENOENT), source,
                           "rename");
  }
  env.ClearAttributes(source).IgnoreError();
  // The rename replaces destination atomically, so it is never missing in between.
  bool movedAside = false;
  if (Status renamed = RenameOver(env, source, destination, movedAside); !renamed.ok())
    return renamed;
  Status flushed = FlushFolderOf(env, destination);
  if (movedAside && flushed.ok()) DeleteQuietly(env, destination + kOld);
  return flushed;
}

Status MakeDirectories(Env& env, const std::string& path) {
  if (path.empty()) return Status::Ok();
  return env.CreateFolders(path);
}

Status WriteWholeFile(Env& env, const std::string& path, std::string_view data) {
  env.ClearAttributes(path).IgnoreError();
  if (Status written = WriteFlushed(env, path, data); !written.ok()) {
    DeleteQuietly(env, path);
    return written;
  }
  return FlushFolderOf(env, path);
}

Status ReplaceThroughSibling(Env& env, const std::string& target, std::string_view data) {
  SiblingReplace replace(env, target);
  if (Status begun = replace.Begin(); !begun.ok()) return begun;
  if (Status written = replace.Write(data.data(), data.size()); !written.ok()) return written;
  return replace.Finish();
}

SiblingReplace::SiblingReplace(Env& env, std::string target)
    : env_(env), target_(std::move(target)), temp_(target_ + kNew) {}

SiblingReplace::~SiblingReplace() {
  if (placed_) return;
  file_.Close();
  DeleteQuietly(env_, temp_);
}

Status SiblingReplace::Begin() {
  // The new file keeps the permission bits of the one it replaces (an executable stays
  // executable). Set-user and set-group bits are never carried over to downloaded content.
  bits_ = platform::PermissionBits(target_);
  DeleteQuietly(env_, temp_);
  return env_.Open(temp_, platform::File::Mode::Create, file_);
}

Status SiblingReplace::Write(const void* data, size_t count) {
  if (count == 0) return Status::Ok();
  if (file_.Write(data, count) != static_cast<int64_t>(count))
    return Status::FromSystem(file_.LastError(), temp_, "write");
  return Status::Ok();
}

Status SiblingReplace::Finish() {
  if (!file_.Sync()) return Status::FromSystem(file_.LastError(), temp_, "sync");
  file_.Close();
  if (bits_ >= 0 && !platform::SetPermissionBits(temp_, bits_)) {
    return Status::FromSystem(platform::LastFileError(), temp_, "permissions");
  }
  // One rename replaces the installed file, so the name is never missing; a running executable
  // keeps running from its old content.
  env_.ClearAttributes(target_).IgnoreError();
  bool movedAside = false;
  if (Status renamed = RenameOver(env_, temp_, target_, movedAside); !renamed.ok()) return renamed;
  placed_ = true;
  if (Status flushed = FlushFolderOf(env_, target_); !flushed.ok()) return flushed;
  // Moved aside just now, or left by an earlier launcher's replace; a running program's file
  // stays until the start-up pass after it ended.
  DeleteQuietly(env_, target_ + kOld);
  return Status::Ok();
}

Status FinishInterruptedReplacesIn(Env& env, const std::string& folder, bool recursive,
                                   const ReplacedFileFilter& replaced) {
  if (!env.IsFolder(folder.empty() ? "." : folder)) return Status::Ok();
  return SettleFolder(env, folder, "", recursive, 0, replaced);
}

Status FinishInterruptedReplaces(Env& env, const std::string& gamePath,
                                 const std::string& launcherFileName) {
  auto leafOf = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  // In the game folder: native files, the launcher itself and everything under "Resource/".
  Status first = FinishInterruptedReplacesIn(
      env, gamePath.empty() ? "." : gamePath, true, [&](const std::string& relative) {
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
  for (const auto& [folder, filter] : others)
    Note(first, FinishInterruptedReplacesIn(env, folder, false, filter));
  return first;
}

}  // namespace apply

/*
 * Adds one version of one application name form to a release directory. It validates the options
 * and loads the form's existing release list, or starts an empty one when none exists. It then
 * lists the build folder. Pass 1 reads every file and computes its installed checksum without
 * writing, classifying it as new, changed or unchanged against the newest record and mirror copy
 * from the last version. Pass 2 rereads only the new and changed files, compresses them where
 * needed, writes their mirror copies and records them. The check list is written next and the
 * release list last. The `changed` and `prepared` vectors are indexed like the sorted `files`.
 */
#include "server/release_builder.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "patch/checksum.h"
#include "platform/files.h"
#include "platform/owned_files.h"
#include "server/file_kind.h"
#include "server/release_model.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"

namespace server {
namespace {

std::string Checksum(std::string_view data) {
  return patch::MakeChecksum(data.data(), data.size());
}

// ASCII-only lower-casing, used to compare published names without letter case. Bytes outside A-Z
// pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Writes through a temporary file and a rename, so readers see the old or the new content.
bool WriteAtomically(const std::string& path, std::string_view data, std::string& error) {
  // The `return error = ..., false;` form used throughout this file stores the message and returns
  // false in one statement.
  if (!platform::CreateDirectories(platform::DirectoryOf(path)))
    return error = platform::DirectoryOf(path) + ": cannot create the folder", false;
  const std::string temp = path + ".tmp";
  if (!platform::WriteFile(temp, data, true) || !platform::RenameFile(temp, path)) {
    // Removes a partial temporary file left by a failed write or rename.
    platform::DeleteFile(temp);
    return error = path + ": cannot be written", false;
  }
  return true;
}

// A build file: plainName is its path relative to the build folder, path is where it is read from,
// and published holds the published name and kind chosen by ClassifyBuildFile.
struct BuildFile {
  std::string plainName;
  std::string path;
  PublishedFile published;
};

bool ListBuild(const std::string& buildDir, const std::string& launcherName,
               std::vector<BuildFile>& files, std::string& error) {
  std::vector<platform::TreeEntry> entries;
  platform::SystemError failure;
  std::string where;
  // A missing or non-folder build directory gets a short message. Any other listing failure names
  // the entry where listing stopped, along with the system error text.
  if (!platform::ListFolderTree(buildDir, entries, failure, where)) {
    if (where == buildDir && (failure.code == ENOENT || failure.code == ENOTDIR))
      return error = buildDir + ": no such folder", false;
    return error = where + ": cannot be listed: " + platform::SystemErrorText(failure), false;
  }
  for (const platform::TreeEntry& entry : entries) {
    const std::string& name = entry.relativeName;
    if (entry.kind == platform::TreeEntry::Kind::Link)
      return error = name + ": symbolic links are not published; copy the file instead", false;
    // Folders are only walked; just regular files are published, and links and other entry kinds
    // stop the build.
    if (entry.kind == platform::TreeEntry::Kind::Folder) continue;
    if (entry.kind != platform::TreeEntry::Kind::File)
      return error = name + ": not a regular file", false;
    BuildFile file;
    file.plainName = name;
    file.path = entry.path;
    std::string reason;
    if (!ClassifyBuildFile(name, launcherName, file.published, reason))
      return error = name + ": " + reason, false;
    files.push_back(std::move(file));
  }
  // Sorting by plain name fixes the order of the check list and notes. It also decides which of
  // two colliding files is named first in the error.
  std::sort(files.begin(), files.end(),
            [](const BuildFile& a, const BuildFile& b) { return a.plainName < b.plainName; });
  std::map<std::string, std::string> seen;  // lower-case published name -> plain name
  for (const BuildFile& f : files) {
    // Two files whose published names differ only in letter case, such as "Foo.pak" and "FOO.pak",
    // collide here. The map keeps the first in plain-name order, and the second one triggers the
    // error.
    auto [pos, fresh] = seen.emplace(Lower(f.published.publishedName), f.plainName);
    if (!fresh)
      return error = f.plainName + " and " + pos->second +
                     " would be published under the same name (names are compared without "
                     "letter case)",
             false;
  }
  return true;
}

// The installed form's checksum and size, and the bytes the mirrors serve.
struct Prepared {
  std::string checksum;
  int32_t size = 0;
  std::string download;
};

bool Prepare(const BuildFile& file, const std::string& content, bool withDownload, Prepared& out,
             std::string& error) {
  // Sizes are stored as int32_t, so anything above 2147483647 bytes is refused before the cast.
  if (content.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return error = file.plainName + ": larger than 2 GiB - 1 bytes", false;
  out.size = static_cast<int32_t>(content.size());
  const FileKind kind = file.published.kind;
  if (kind == FileKind::Launcher || kind == FileKind::Native) {
    // The launcher takes an empty download for a failed one.
    if (content.empty())
      return error = file.plainName + ": an empty file cannot be downloaded raw", false;
    // Launcher and native files are checksummed and served as their raw bytes.
    out.checksum = Checksum(content);
    if (withDownload) out.download = content;
    return true;
  }
  // Checksums of archive and "Resource/" files cover the scrambled form of the content.
  std::string scrambled = content;
  // The scrambling runs on a copy. The compressed download below is made from the unscrambled
  // content.
  storage::ScrambleContent(reinterpret_cast<uint8_t*>(scrambled.data()), scrambled.size());
  out.checksum = Checksum(scrambled);
  if (withDownload) {
    // Pass 1 calls with withDownload false and so skips compression, which costs only for files
    // that pass 2 writes.
    out.download = storage::CompressBlock(content);
    if (out.download.empty() ||
        out.download.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      return error = file.plainName + ": cannot be compressed", false;
  }
  return true;
}

// True when the mirror copy at `mirrorPath` holds exactly `content` for a file of this kind.
bool MirrorHolds(const std::string& mirrorPath, FileKind kind, const std::string& content) {
  std::string stored;
  if (!platform::ReadFile(mirrorPath, stored)) return false;
  if (kind == FileKind::Launcher || kind == FileKind::Native) return stored == content;
  std::string unpacked;
  if (!storage::DecompressBlockTo(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(),
                                  unpacked, content.size()))
    return false;
  return unpacked == content;
}

// An empty prefix puts versions at the top of the mirror. Otherwise the prefix must be relative,
// end with "/", use only the listed characters, and contain neither ".." nor "//". So "tools/"
// passes, while "/tools/", "tools", "a//b/" and "../x/" fail.
bool ValidUrlPrefix(const std::string& prefix) {
  if (prefix.empty()) return true;
  if (prefix.front() == '/' || prefix.back() != '/') return false;
  for (char c : prefix) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  return prefix.find("..") == std::string::npos && prefix.find("//") == std::string::npos;
}

}  // namespace

// Matches the suffix with letter case: "GAME_TOOLS" gives "tools/", but "GAME_tools" gives "".
std::string DefaultUrlPrefix(const std::string& appName) {
  if (EndsWith(appName, "_TOOLS")) return "tools/";
  if (EndsWith(appName, "_LOCAL")) return "local/";
  return "";
}

bool BuildRelease(const ReleaseBuildOptions& options, ReleaseBuildReport& report,
                  std::string& error) {
  // The report is reset first, so counts from an earlier call never carry over.
  report = ReleaseBuildReport{};
  if (!IsValidAppName(options.appName))
    return error = "invalid application name \"" + options.appName +
                   "\" (1 to 64 of A-Z a-z 0-9 _ - .)",
           false;
  if (options.version < 1) return error = "the version must be 1 or more", false;
  const std::string prefix =
      options.urlPrefixSet ? options.urlPrefix : DefaultUrlPrefix(options.appName);
  if (!ValidUrlPrefix(prefix))
    return error = "invalid url prefix \"" + prefix + "\" (relative, ending with \"/\")", false;

  FormRelease form;
  bool found = false;
  std::string loadError;
  // LoadFormRelease sets found only once the list file exists. A missing list starts a fresh form
  // for this name, while a present but broken one stops the build.
  if (!LoadFormRelease(options.releaseDir, options.appName, form, found, loadError)) {
    if (found) return error = loadError, false;
    form = FormRelease{};
    form.appName = options.appName;
  }
  // `form` stays as loaded for the comparisons below; only `updated` takes the new mirrors,
  // launcher name, version and files.
  FormRelease updated = form;
  if (!options.mirrors.empty()) {
    for (const std::string& m : options.mirrors) {
      if (!IsValidServerText(m))
        return error = "invalid mirror text \"" + m +
                       "\" (printable ASCII without blanks, at most 1000 characters)",
               false;
    }
    updated.mirrors = options.mirrors;
  }
  // A mirror must come from the options or from the existing list.
  if (updated.mirrors.empty())
    return error = "no mirror given for " + options.appName + " (--mirror)", false;
  if (!options.launcherName.empty()) {
    std::string reason;
    if (!IsValidBuildName(options.launcherName, reason))
      return error = "launcher name \"" + options.launcherName + "\": " + reason, false;
    updated.launcherName = options.launcherName;
  }

  const int32_t last = form.LatestVersion();
  if (options.version < last)
    return error = "version " + std::to_string(options.version) + " of " + options.appName +
                   " is below the newest published version " + std::to_string(last) +
                   "; publish a version above " + std::to_string(last),
           false;
  // Publishing the last version again is allowed only when the build matches it exactly; this is
  // checked after pass 1.
  const bool republish = options.version == last;

  std::vector<BuildFile> files;
  if (!ListBuild(options.buildDir, updated.launcherName, files, error)) return false;
  if (files.empty()) return error = options.buildDir + ": the build holds no file", false;

  // The newest record of every file of the last version, by published name.
  std::map<std::string, const ReleaseFile*> previous;
  if (last > 0) {
    std::map<std::string, const ReleaseFile*> newest;
    // Parsed file records ascend by version, so overwriting per published name leaves each name's
    // newest record. Only names in the last version's check list are then kept, so a file dropped
    // earlier never counts as removed again.
    for (const ReleaseFile& f : form.files) newest[f.publishedName] = &f;
    for (const CheckEntry& e : form.checkLists[last]) {
      auto it = newest.find(e.name);
      if (it != newest.end()) previous[e.name] = it->second;
    }
  }

  // Pass 1: compare, write nothing.
  std::vector<bool> changed(files.size(), false);
  std::vector<Prepared> prepared(files.size());
  std::set<std::string> inBuild;
  for (size_t i = 0; i < files.size(); ++i) {
    const BuildFile& f = files[i];
    inBuild.insert(f.published.publishedName);
    std::string content;
    if (!platform::ReadFile(f.path, content))
      return error = f.plainName + ": cannot be read", false;
    if (!Prepare(f, content, false, prepared[i], error)) return false;
    auto it = previous.find(f.published.publishedName);
    if (it == previous.end()) {
      changed[i] = true;
      ++report.newFiles;
      continue;
    }
    const ReleaseFile& old = *it->second;
    // Mirror paths are MirrorDirectory plus a url path that starts with "/", for example
    // releaseDir + "/mirror" + "/tools/6/" + name.
    const std::string mirrorPath =
        MirrorDirectory(options.releaseDir) + old.urlPath + old.publishedName;
    // A file is unchanged only when its plain name, size and checksum equal the old record's and
    // the mirror copy still holds exactly these bytes. A damaged mirror copy is therefore
    // rewritten under the new version.
    if (old.plainName == f.plainName && old.size == prepared[i].size &&
        old.checksum == prepared[i].checksum &&
        MirrorHolds(mirrorPath, f.published.kind, content)) {
      ++report.unchangedFiles;
    } else {
      changed[i] = true;
      ++report.changedFiles;
    }
  }
  // A published name of the last version that is absent from this build counts as removed; it
  // stays out of the new check list.
  for (const auto& [name, record] : previous) {
    if (inBuild.count(name) == 0) {
      ++report.removedFiles;
      report.notes.push_back("removed " + record->plainName);
    }
  }
  if (republish) {
    // Any difference refuses the republish before pass 2, so nothing is written. When nothing
    // differs, every `changed` entry is false, and pass 2 writes no mirror copy.
    if (report.newFiles + report.changedFiles + report.removedFiles > 0)
      return error = "version " + std::to_string(last) + " of " + options.appName +
                     " is already published with other content; publish the changes as a "
                     "version above " +
                     std::to_string(last),
             false;
    report.alreadyPublished = true;
    report.notes.clear();
  }

  // Pass 2: write the mirror copies of new and changed files.
  const std::string urlPath = "/" + prefix + std::to_string(options.version) + "/";
  std::vector<ReleaseFile> added;
  std::vector<CheckEntry> checkList;
  for (size_t i = 0; i < files.size(); ++i) {
    const BuildFile& f = files[i];
    // The check list names every build file, unchanged ones included, with the checksum from pass
    // 1.
    checkList.push_back({f.published.publishedName, prepared[i].checksum, prepared[i].size});
    if (!changed[i]) continue;
    std::string content;
    Prepared full;
    if (!platform::ReadFile(f.path, content))
      return error = f.plainName + ": cannot be read", false;
    if (!Prepare(f, content, true, full, error)) return false;
    // The file is read a second time, so an edit between the passes shows as a checksum mismatch.
    // Copies already written by then sit under the new version's url path, which no release list
    // names yet.
    if (full.checksum != prepared[i].checksum)
      return error = f.plainName + ": changed while the release was built", false;
    const std::string mirrorPath =
        MirrorDirectory(options.releaseDir) + urlPath + f.published.publishedName;
    if (!WriteAtomically(mirrorPath, full.download, error)) return false;
    ReleaseFile record;
    record.version = options.version;
    record.plainName = f.plainName;
    record.publishedName = f.published.publishedName;
    record.size = full.size;
    record.checksum = full.checksum;
    // The cast fits because Prepare refused downloads longer than the int32_t maximum.
    record.downloadSize = static_cast<int32_t>(full.download.size());
    // This checksum covers the bytes the mirrors serve, not the installed form.
    record.downloadChecksum = Checksum(full.download);
    record.urlPath = urlPath;
    added.push_back(std::move(record));
    report.notes.push_back((previous.count(f.published.publishedName) ? "changed " : "new ") +
                           f.plainName + " -> " + urlPath + f.published.publishedName);
    // Launchers record the version of an applied file as the version of the form they count
    // it to: a file of the launcher's form other than the launcher itself counts as a game
    // file, so its version number lands in the game's version stamp.
    if (EndsWith(options.appName, "_TOOLS") && f.published.kind != FileKind::Launcher)
      report.warnings.push_back(
          f.plainName + ": launchers record the version of " + options.appName +
          " files other than the launcher as the version of the game files; keep the "
          "version numbers of the two forms in step, or ship tools with the game files");
  }

  if (!republish) {
    // New records go to the end of the list. The version exceeds every earlier one, so the file
    // records still ascend by version as ParseReleaseList requires. The check list is written
    // before the release list that names its version.
    updated.versions.push_back({options.version, options.continueMark});
    for (ReleaseFile& r : added) updated.files.push_back(std::move(r));
    if (!WriteAtomically(CheckListPath(options.releaseDir, options.appName, options.version),
                         FormatCheckList(checkList), error))
      return false;
  } else {
    // A republish only updates the continue mark of the last version; its check list and file
    // records stay as they were.
    updated.versions.back().continueMark = options.continueMark;
  }
  std::string listText = FormatReleaseList(updated);
  std::string current;
  // An identical list is left untouched, so a rebuild that changes nothing writes no file at all.
  if (platform::ReadFile(ReleaseListPath(options.releaseDir, options.appName), current) &&
      current == listText)
    return true;
  return WriteAtomically(ReleaseListPath(options.releaseDir, options.appName), listText, error);
}

}  // namespace server

namespace server {

// Gives other code the same temporary-file-and-rename write the builder uses.
bool WriteReleaseFile(const std::string& path, std::string_view data, std::string& error) {
  return WriteAtomically(path, data, error);
}

}  // namespace server

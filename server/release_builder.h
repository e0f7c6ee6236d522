// The release builder: extends a release directory (see release_model.h) with one version of
// one application name form, from a game build folder.
//
// What a caller may rely on:
//  - Every file of the build is compared byte for byte with the copy the mirrors already hold
//    for it; a changed or new file is recorded with the new version and written to the mirror
//    tree at <urlPath><published name> (a compressed block for archive and "Resource/" files,
//    the raw bytes for native files and the launcher); an unchanged one keeps its version.
//  - The check list of the new version is written before the release list that names it, and
//    each file by a rename, so a server reloading at any moment sees the old or the new release.
//  - Idempotent: building the version last published again from the same build changes nothing
//    (mirrors, the launcher name and the continue mark may still be updated). A version below
//    the last, or the last one with other content, is refused with a message and nothing is
//    written.
//  - No exceptions; failures answer false with a message naming the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct ReleaseBuildOptions {
  std::string releaseDir;
  std::string buildDir;
  std::string appName;               // A, A_TOOLS or A_LOCAL
  int32_t version = 0;               // 1 or more
  std::vector<std::string> mirrors;  // replaces the form's list when not empty
  std::string launcherName;          // the launcher's own file in the build (plain name)
  bool continueMark = false;         // launchers below this version stop at it and ask again
  // Mirror path of the form below a server's base path; the url path of a file is
  // "/" + prefix + version + "/". Default: "" for A, "tools/" for A_TOOLS, "local/" for A_LOCAL.
  std::string urlPrefix;
  bool urlPrefixSet = false;
};

struct ReleaseBuildReport {
  int newFiles = 0;
  int changedFiles = 0;
  int unchangedFiles = 0;
  int removedFiles = 0;
  bool alreadyPublished = false;      // the same version from the same build: nothing new
  std::vector<std::string> notes;     // one line per file written or removed
  std::vector<std::string> warnings;  // what the operator should know before publishing
};

bool BuildRelease(const ReleaseBuildOptions& options, ReleaseBuildReport& report,
                  std::string& error);

// The default url prefix of an application name form.
std::string DefaultUrlPrefix(const std::string& appName);

}  // namespace server

namespace server {

// Writes `data` to `path` through a temporary file and a rename (folders made as needed), the
// way the builder writes every file of a release.
bool WriteReleaseFile(const std::string& path, std::string_view data, std::string& error);

}  // namespace server

// The release: what the patch server serves and what the release builder extends.
//
// On disk, a release directory holds
//   mirror/                      the tree the download servers serve (rsync it to their base path)
//   lists/<APP>.release          the release list of one application name form (text, see below)
//   lists/<APP>/<version>.check  the check list of that form at that version, one
//                                "name:checksum:size" line per file, as the launcher receives it
//
// A release list is a text of tab-separated records, one per line ('#' starts a comment):
//   app       <name>
//   mirror    <server text>                       one per download server, in list order
//   launcher  <file name>                         the launcher's own file (A_TOOLS only)
//   version   <n> [continue]                      every published version, ascending
//   file      <version> <plain name> <published name> <size> <checksum> <download size>
//             <download checksum> <url path>      one per file and version at which it changed
//
// What a caller may rely on: parsing never throws and survives any bytes; a record that does not
// fit the rules (a name that cannot travel in a reply, a version out of order, a number out of
// range) makes the whole list invalid with a message naming the line. Loaded data is immutable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// One published file at the version where it last changed: the fields of a reply's file line.
struct ReleaseFile {
  int32_t version = 0;
  std::string plainName;      // name in the build folder
  std::string publishedName;  // name in replies, check lists and on the mirrors
  int32_t size = 0;           // bytes after unpacking
  std::string checksum;       // checksum text of the installed form
  int32_t downloadSize = 0;
  std::string downloadChecksum;
  std::string urlPath;  // "/13/": between a server's base path and the name

  // "name:version:size:checksum:downloadSize:downloadChecksum:urlPath"
  std::string FileLine() const;
  // "name:checksum:size"
  std::string CheckLine() const;
};

struct ReleaseVersion {
  int32_t version = 0;
  bool continueMark = false;  // a launcher below it stops there and asks again ("continue ...")
};

struct CheckEntry {
  std::string name;  // published name
  std::string checksum;
  int32_t size = 0;
};

// One application name form of a release.
struct FormRelease {
  std::string appName;
  std::vector<std::string> mirrors;  // server texts as an operator writes them ("'http'host/base")
  std::string launcherName;          // plain name of the launcher's own file, or empty
  std::vector<ReleaseVersion> versions;  // ascending
  std::vector<ReleaseFile> files;        // ascending by version, then in publication order
  std::map<int32_t, std::vector<CheckEntry>> checkLists;  // by version

  int32_t LatestVersion() const { return versions.empty() ? 0 : versions.back().version; }
};

// Characters a name may hold to travel in a reply line: printable ASCII, no ':' (field
// delimiter), no '\\' or '"' (escapes and quotes of the reply splitter).
bool IsReplySafeName(std::string_view name);
// Server texts of the SERVER_LIST line: 1 to 1000 printable ASCII characters without blanks
// (the reply escapes ':', '\\' and '"'; nothing escapes a blank or a line end).
bool IsValidServerText(std::string_view text);
// Application names: 1 to 64 of A-Z a-z 0-9 _ - .
bool IsValidAppName(std::string_view name);
// Decimal text of a 32-bit signed integer, nothing else ("-1" yes; "+1", "1a", "" no).
bool ParseInt32(std::string_view text, int32_t& value);

// Text of a release list and back. ParseReleaseList does not read check lists.
std::string FormatReleaseList(const FormRelease& form);
bool ParseReleaseList(std::string_view text, FormRelease& form, std::string& error);

std::string FormatCheckList(const std::vector<CheckEntry>& entries);
bool ParseCheckList(std::string_view text, std::vector<CheckEntry>& entries, std::string& error);

// Paths inside a release directory.
std::string ReleaseListPath(const std::string& releaseDir, const std::string& appName);
std::string CheckListPath(const std::string& releaseDir, const std::string& appName,
                          int32_t version);
std::string MirrorDirectory(const std::string& releaseDir);

// Reads one form with the check list of every version. False with a message when the list or a
// check list is missing or invalid; `found` tells a missing list (a form never published) apart.
bool LoadFormRelease(const std::string& releaseDir, const std::string& appName, FormRelease& form,
                     bool& found, std::string& error);

// Every form of a release directory (every lists/*.release).
struct Release {
  std::map<std::string, FormRelease> forms;  // by application name, exact
};
bool LoadRelease(const std::string& releaseDir, Release& release, std::string& error);

}  // namespace server

/*
 * Defines the two text formats of a release directory: the tab-separated release list of a form
 * (app, mirror, launcher, version and file records) and the colon-separated check list of one
 * version. It also holds the validators both parsers share and the path layout:
 * lists/<app>.release, lists/<app>/<version>.check and mirror/. LoadRelease calls LoadFormRelease
 * for each release list, which parses the list and then the check list of each of its versions.
 * Each Format function writes what the matching Parse function accepts.
 */
#include "server/release_model.h"

#include <charconv>
#include <limits>

#include "platform/files.h"

namespace server {
namespace {

// Always yields at least one field, and empty fields are kept: "a\t\tb" gives "a", "", "b", and a
// trailing tab gives a final empty field.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// Exactly 8 characters of 0-9 and upper-case A-F; lower-case hex is refused.
bool IsChecksumText(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string Line(std::string_view what, int number) {
  return std::string(what) + " (line " + std::to_string(number) + ")";
}

}  // namespace

std::string ReleaseFile::FileLine() const {
  return publishedName + ":" + std::to_string(version) + ":" + std::to_string(size) + ":" +
         checksum + ":" + std::to_string(downloadSize) + ":" + downloadChecksum + ":" + urlPath;
}

std::string ReleaseFile::CheckLine() const {
  return publishedName + ":" + checksum + ":" + std::to_string(size);
}

// The bytes are read as unsigned char, so both non-ASCII bytes and space or control characters (32
// and below) fail. DEL (127) fails as well.
bool IsValidServerText(std::string_view text) {
  if (text.empty() || text.size() > 1000) return false;
  for (unsigned char c : text) {
    if (c <= 32 || c >= 127) return false;
  }
  return true;
}

// Space is allowed here, unlike in server text. Colons are refused because check lines and
// FileLine join fields with ':'.
bool IsReplySafeName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 32 || c >= 127 || c == ':' || c == '\\' || c == '"') return false;
  }
  return true;
}

bool IsValidAppName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool ParseInt32(std::string_view text, int32_t& value) {
  // Eleven characters fit "-2147483648". Parsing into int64_t lets out-of-range values such as
  // "2147483648" be caught by the range check instead of failing inside from_chars.
  if (text.empty() || text.size() > 11) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  int64_t wide = 0;
  auto [end, ec] = std::from_chars(first, last, wide);
  // from_chars accepts no leading "+" or blank, and end must reach last, so "12x" is refused.
  if (ec != std::errc() || end != last) return false;
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max())
    return false;
  value = static_cast<int32_t>(wide);
  return true;
}

// Records are written in the order app, mirrors, launcher, versions, files. Versions therefore
// precede the file records that ParseReleaseList checks against them.
std::string FormatReleaseList(const FormRelease& form) {
  std::string out = "# release list written by virelda-mkrelease; one record per line\n";
  out += "app\t" + form.appName + "\n";
  for (const std::string& mirror : form.mirrors) out += "mirror\t" + mirror + "\n";
  if (!form.launcherName.empty()) out += "launcher\t" + form.launcherName + "\n";
  for (const ReleaseVersion& v : form.versions) {
    out += "version\t" + std::to_string(v.version) + (v.continueMark ? "\tcontinue\n" : "\n");
  }
  for (const ReleaseFile& f : form.files) {
    out += "file\t" + std::to_string(f.version) + "\t" + f.plainName + "\t" + f.publishedName +
           "\t" + std::to_string(f.size) + "\t" + f.checksum + "\t" +
           std::to_string(f.downloadSize) + "\t" + f.downloadChecksum + "\t" + f.urlPath + "\n";
  }
  return out;
}

bool ParseReleaseList(std::string_view text, FormRelease& form, std::string& error) {
  // The form is reset first, so a failed parse leaves only the records read before the bad line.
  form = FormRelease{};
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still read. After a final newline, start reaches
    // text.size() and the loop ends without an extra empty line.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Line numbers count every line, comments and blanks included, starting at 1.
    ++number;
    // A trailing carriage return is dropped, so lists saved with CRLF line ends parse the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> f = SplitTabs(line);
    const std::string_view kind = f[0];
    // A record is accepted only with its exact field count; a repeated app or launcher record
    // replaces the earlier one.
    if (kind == "app" && f.size() == 2) {
      if (!IsValidAppName(f[1])) return error = Line("invalid application name", number), false;
      form.appName = std::string(f[1]);
    } else if (kind == "mirror" && f.size() == 2) {
      if (!IsValidServerText(f[1])) return error = Line("invalid mirror text", number), false;
      form.mirrors.emplace_back(f[1]);
    } else if (kind == "launcher" && f.size() == 2) {
      if (!IsReplySafeName(f[1])) return error = Line("invalid launcher name", number), false;
      form.launcherName = std::string(f[1]);
    } else if (kind == "version" && (f.size() == 2 || (f.size() == 3 && f[2] == "continue"))) {
      ReleaseVersion v;
      if (!ParseInt32(f[1], v.version) || v.version < 1)
        return error = Line("invalid version number", number), false;
      // Versions must rise strictly, so a duplicate version is refused too.
      if (!form.versions.empty() && v.version <= form.versions.back().version)
        return error = Line("versions must ascend", number), false;
      v.continueMark = f.size() == 3;
      form.versions.push_back(v);
    } else if (kind == "file" && f.size() == 9) {
      ReleaseFile file;
      file.plainName = std::string(f[2]);
      file.publishedName = std::string(f[3]);
      file.checksum = std::string(f[5]);
      file.downloadChecksum = std::string(f[7]);
      file.urlPath = std::string(f[8]);
      bool ok = ParseInt32(f[1], file.version) && ParseInt32(f[4], file.size) &&
                ParseInt32(f[6], file.downloadSize) && file.size >= 0 && file.downloadSize >= 0 &&
                !file.plainName.empty() && IsReplySafeName(file.publishedName) &&
                IsChecksumText(file.checksum) && IsChecksumText(file.downloadChecksum) &&
                IsReplySafeName(file.urlPath);
      if (!ok) return error = Line("invalid file record", number), false;
      if (!form.files.empty() && file.version < form.files.back().version)
        return error = Line("file records must ascend by version", number), false;
      bool known = false;
      // The version must have appeared on an earlier version line; a version line after the file
      // record does not count.
      for (const ReleaseVersion& v : form.versions) known = known || v.version == file.version;
      if (!known) return error = Line("file record of an unlisted version", number), false;
      form.files.push_back(std::move(file));
    } else {
      return error = Line("unknown or malformed record", number), false;
    }
  }
  // An empty or comment-only list fails here.
  if (form.appName.empty()) return error = "no app record", false;
  return true;
}

std::string FormatCheckList(const std::vector<CheckEntry>& entries) {
  std::string out;
  for (const CheckEntry& e : entries) {
    out += e.name + ":" + e.checksum + ":" + std::to_string(e.size) + "\n";
  }
  return out;
}

// Fields are found from the right: the last ':' precedes the size and the one before it precedes
// the checksum. For example, "Data/a.pak:0A1B2C3D:1024" gives the name "Data/a.pak", the checksum
// 0A1B2C3D and the size 1024.
bool ParseCheckList(std::string_view text, std::vector<CheckEntry>& entries, std::string& error) {
  entries.clear();
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.empty()) continue;
    size_t second = line.rfind(':');
    // A line with one colon, or with its only colon at the very start, leaves first at npos and is
    // reported as malformed.
    size_t first = second == std::string_view::npos || second == 0 ? std::string_view::npos
                                                                   : line.rfind(':', second - 1);
    CheckEntry e;
    if (first == std::string_view::npos) return error = Line("malformed check line", number), false;
    e.name = std::string(line.substr(0, first));
    e.checksum = std::string(line.substr(first + 1, second - first - 1));
    if (!IsReplySafeName(e.name) || !IsChecksumText(e.checksum) ||
        !ParseInt32(line.substr(second + 1), e.size) || e.size < 0)
      return error = Line("malformed check line", number), false;
    entries.push_back(std::move(e));
  }
  return true;
}

// The paths depend on appName being a valid application name, which keeps them inside the lists
// folder.
std::string ReleaseListPath(const std::string& releaseDir, const std::string& appName) {
  return releaseDir + "/lists/" + appName + ".release";
}

std::string CheckListPath(const std::string& releaseDir, const std::string& appName,
                          int32_t version) {
  return releaseDir + "/lists/" + appName + "/" + std::to_string(version) + ".check";
}

std::string MirrorDirectory(const std::string& releaseDir) { return releaseDir + "/mirror"; }

bool LoadFormRelease(const std::string& releaseDir, const std::string& appName, FormRelease& form,
                     bool& found, std::string& error) {
  // found is set as soon as the list file exists, so the caller can tell a missing list from a
  // broken one.
  found = false;
  const std::string path = ReleaseListPath(releaseDir, appName);
  std::string text;
  if (!platform::FileExists(path)) return error = path + ": no such release list", false;
  found = true;
  if (!platform::ReadFile(path, text)) return error = path + ": cannot be read", false;
  if (!ParseReleaseList(text, form, error)) return error = path + ": " + error, false;
  // The app record must match the file name, so a copied or renamed list is refused.
  if (form.appName != appName) return error = path + ": names application " + form.appName, false;
  for (const ReleaseVersion& v : form.versions) {
    const std::string checkPath = CheckListPath(releaseDir, appName, v.version);
    std::string checkText;
    std::vector<CheckEntry> entries;
    // Each listed version needs a readable check list, and any missing one fails the whole form.
    if (!platform::ReadFile(checkPath, checkText))
      return error = checkPath + ": cannot be read", false;
    if (!ParseCheckList(checkText, entries, error)) return error = checkPath + ": " + error, false;
    form.checkLists[v.version] = std::move(entries);
  }
  return true;
}

bool LoadRelease(const std::string& releaseDir, Release& release, std::string& error) {
  // An existing lists folder with no release list succeeds with no forms.
  release.forms.clear();
  const std::string lists = releaseDir + "/lists";
  if (!platform::IsDirectory(lists)) return error = lists + ": no such directory", false;
  for (const std::string& name : platform::ListFiles(lists, "*.release")) {
    std::string appName = name.substr(0, name.size() - std::string_view(".release").size());
    // File names that are not valid application names are skipped silently instead of failing the
    // load.
    if (!IsValidAppName(appName)) continue;
    FormRelease form;
    bool found = false;
    // One broken form fails the whole load; forms read before it remain in release.forms.
    if (!LoadFormRelease(releaseDir, appName, form, found, error)) return false;
    release.forms[appName] = std::move(form);
  }
  return true;
}

}  // namespace server

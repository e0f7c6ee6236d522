/*
 * Reads and rewrites a settings text file of "name=value" lines. ReadMachineSetting scans lines in
 * order and answers the trimmed value of the first uncommented line whose trimmed name matches
 * without regard to ASCII case. WriteMachineSetting rebuilds the whole text: it replaces the first
 * matching line in place, drops later matches, or appends a line when none matched. It then writes
 * the text to a neighbouring ".new" file and renames that over the target.
 */
#include "platform/machine_settings.h"

#include <cctype>

#include "platform/files.h"

namespace platform {

namespace {

// Strips leading and trailing whitespace, so a "\r" left by CRLF line ends goes too; an all-blank
// string yields "".
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> ReadMachineSetting(const std::string& name, const std::string& file) {
  std::string text;
  if (!ReadFile(file, text)) return std::nullopt;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Example: "  Volume = 7 " splits at the first "=" into name "Volume" and value "7"; any later
    // "=" stays in the value.
    if (SameName(Trim(line.substr(0, eq)), name)) return Trim(line.substr(eq + 1));
  }
  return std::nullopt;
}

bool WriteMachineSetting(const std::string& name, const std::string& value, const std::string& file) {
  std::string text, result;
  ReadFile(file, text);
  bool written = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(start, end - start);
    start = end + 1;
    std::string line = Trim(raw);
    size_t eq = line.find('=');
    if (!line.empty() && line[0] != '#' && eq != std::string::npos && SameName(Trim(line.substr(0, eq)), name)) {
      // The caller's spelling of the name is written, and only the first match keeps its place in
      // the file.
      if (!written) result += name + "=" + value + "\n";
      written = true;
      continue;
    }
    result += raw + "\n";
  }
  if (!written) result += name + "=" + value + "\n";
  if (!CreateDirectories(DirectoryOf(file))) return false;
  std::string temp = file + ".new";
  if (!WriteFile(temp, result, true)) return false;
  return RenameFile(temp, file);
}

}  // namespace platform

/*
 * Reads and rewrites single keys of an INI file by loading the whole file as text. SplitLines cuts
 * the text into lines, and SectionName and KeyOf classify each line. Lookup scans for the first
 * matching key inside a matching section, and both getters build on it. WritePrivateProfileString
 * rebuilds the list of lines, replacing, inserting or dropping the key, then writes the whole file
 * back.
 */
#include "platform/ini.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/files.h"

namespace platform {

namespace {

// A trailing '\n' adds no empty last line, because the loop stops once start passes the end:
// "a\r\nb\n" gives "a" and "b", with each '\r' before a '\n' removed.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// "[name]" -> name; anything else -> nullopt-like empty flag.
bool SectionName(const std::string& line, std::string& name) {
  std::string t = TrimBlanks(line);
  // Text after the closing bracket is ignored, so "[core] ; note" names the section core.
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = TrimBlanks(t.substr(1, close - 1));
  return true;
}

bool KeyOf(const std::string& line, std::string& key, std::string& value) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = TrimBlanks(line.substr(0, eq));
  value = TrimBlanks(line.substr(eq + 1));
  // A key that starts with ';' marks a comment line, so "; a=b" is not read as a key.
  return !key.empty() && key[0] != ';';
}

bool Lookup(const std::string& section, const std::string& key, const std::string& file,
            std::string& value) {
  std::string text;
  if (!ReadFile(file, text)) return false;
  bool inSection = false;
  for (const std::string& line : SplitLines(text)) {
    std::string name;
    if (SectionName(line, name)) {
      // Every header sets inSection afresh, so a section that appears twice is searched in both
      // places, and the first match in file order wins.
      inSection = EqualsNoCase(name, section);
      continue;
    }
    std::string k, v;
    if (inSection && KeyOf(line, k, v) && EqualsNoCase(k, key)) {
      // Values may be written in double quotes; the quotes are not part of the value.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      value = v;
      return true;
    }
  }
  return false;
}

}  // namespace

int GetPrivateProfileInt(const std::string& section, const std::string& key, int defaultValue,
                         const std::string& file) {
  std::string value;
  if (!Lookup(section, key, file, value)) return defaultValue;
  size_t i = 0;
  bool negative = false;
  // Only one sign, in first place, is taken, and no blanks are skipped here because Lookup has
  // already trimmed the value.
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  long long n = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    n = n * 10 + (value[i] - '0');
    if (n > 0x80000000LL) n = 0x80000000LL;  // saturate instead of overflowing
  }
  // For "-99999999999" the clamp gives n = 2147483648, which negates to -2147483648; for
  // "99999999999" the cap below gives 2147483647.
  long long result = negative ? -n : n;
  if (result > 0x7FFFFFFFLL) result = 0x7FFFFFFFLL;
  return static_cast<int>(result);
}

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::string& file) {
  std::string value;
  return Lookup(section, key, file, value) ? value : defaultValue;
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const char* value, const std::string& file) {
  std::string text;
  ReadFile(file, text);  // a missing file is created
  std::vector<std::string> lines = SplitLines(text);
  std::vector<std::string> out;
  bool inSection = false, sectionFound = false, written = false;
  size_t sectionEnd = 0;  // index in `out` after the last line of the target section
  for (const std::string& line : lines) {
    std::string name;
    if (SectionName(line, name)) {
      // The target section ended without the key, so the line goes right after its last non-blank
      // line, ahead of any blank lines before the next header.
      if (inSection && !written && value) {
        out.insert(out.begin() + static_cast<long>(sectionEnd), key + "=" + value);
        written = true;
      }
      inSection = EqualsNoCase(name, section);
      if (inSection) sectionFound = true;
      out.push_back(line);
      if (inSection) sectionEnd = out.size();
      continue;
    }
    std::string k, v;
    // Each matching key line in the target section is dropped, and only the first is replaced by
    // the new value, so duplicates collapse into one.
    if (inSection && KeyOf(line, k, v) && EqualsNoCase(k, key)) {
      if (value && !written) {
        out.push_back(key + "=" + value);
        written = true;
      }
      sectionEnd = out.size();
      continue;  // a null value deletes the key
    }
    out.push_back(line);
    if (inSection && !TrimBlanks(line).empty()) sectionEnd = out.size();
  }
  // This is reached when the target section was last in the file or absent; a missing section is
  // appended at the end together with the key.
  if (value && !written) {
    if (sectionFound) {
      out.insert(out.begin() + static_cast<long>(sectionEnd), key + "=" + value);
    } else {
      out.push_back("[" + section + "]");
      out.push_back(key + "=" + value);
    }
  }
  std::string result;
  // Every line, the last included, ends in CRLF, whatever line ends the file had before.
  for (const std::string& line : out) result += line + "\r\n";
  return WriteFile(file, result);
}

}  // namespace platform

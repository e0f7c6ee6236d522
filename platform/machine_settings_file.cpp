// The machine settings in a file of "Name=Value" lines, on every system (the registry stands in
// for it on Windows when no file is named).
#include "platform/machine_settings.h"
#include "platform/os.h"

#include "platform/ascii_text.h"
#include "platform/files.h"

namespace platform {

// Answers the TrimBlanks-trimmed value of the first line, in file order, whose name before the
// first "=" matches `name` by EqualsNoCase. Blank lines, lines starting with "#" and lines without
// "=" are skipped, and an unreadable file answers nullopt.
std::optional<std::string> ReadSettingsFileValue(const std::string& name, const std::string& file) {
  std::string text;
  if (!ReadFile(file, text)) return std::nullopt;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = TrimBlanks(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (EqualsNoCase(TrimBlanks(line.substr(0, eq)), name)) return TrimBlanks(line.substr(eq + 1));
  }
  return std::nullopt;
}

bool WriteSettingsFileValue(const std::string& name, const std::string& value,
                            const std::string& file) {
  std::string text, result;
  // A file that cannot be read is taken as empty, so the value becomes its only line.
  ReadFile(file, text);
  bool written = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(start, end - start);
    start = end + 1;
    std::string line = TrimBlanks(raw);
    size_t eq = line.find('=');
    if (!line.empty() && line[0] != '#' && eq != std::string::npos &&
        EqualsNoCase(TrimBlanks(line.substr(0, eq)), name)) {
      if (!written) result += name + "=" + value + "\n";
      written = true;
      continue;
    }
    // Unmatched lines keep their raw spacing, and each line ends with "\n", including a last line
    // that had none.
    result += raw + "\n";
  }
  if (!written) result += name + "=" + value + "\n";
  if (!CreateDirectories(DirectoryOf(file))) return false;
  std::string temp = file + ".new";
  if (!WriteFile(temp, result, true)) return false;
  return RenameFile(temp, file);
}

}  // namespace platform

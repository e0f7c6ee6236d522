// How a command line becomes argv, the same on every system.
#include "platform/os.h"
#include "platform/process.h"

namespace platform {

std::vector<CommandLineArgument> SplitCommandLineWithPositions(const std::string& commandLine) {
  std::vector<CommandLineArgument> args;
  CommandLineArgument current;
  bool inToken = false;
  bool inQuotes = false;
  for (size_t i = 0; i < commandLine.size(); ++i) {
    const char c = commandLine[i];
    if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
      current.text += '"';
      current.from.push_back(i + 1);
      inToken = true;
      ++i;
    } else if (c == '"') {
      inQuotes = !inQuotes;
      inToken = true;  // "" is an empty argument
    } else if (!inQuotes && (c == ' ' || c == '\t')) {
      if (inToken) {
        current.end = i;
        args.push_back(std::move(current));
      }
      current = CommandLineArgument{};
      inToken = false;
    } else {
      current.text += c;
      current.from.push_back(i);
      inToken = true;
    }
  }
  if (inToken) {
    current.end = commandLine.size();
    args.push_back(std::move(current));
  }
  return args;
}

std::string QuoteCommandLineArgument(const std::string& text) {
  // Inside quotes only \" is special. Backslashes at the very end would join the closing quote,
  // so they follow it, where nothing is special about them.
  size_t tail = text.size();
  while (tail > 0 && text[tail - 1] == '\\') --tail;
  std::string out = "\"";
  for (size_t i = 0; i < tail; ++i) {
    if (text[i] == '"') out += '\\';
    out += text[i];
  }
  out += '"';
  out.append(text, tail, std::string::npos);
  return out;
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  for (CommandLineArgument& a : SplitCommandLineWithPositions(commandLine))
    args.push_back(std::move(a.text));
  return args;
}

// "scheme:" with a scheme of two or more letters ("C:\..." is a path, not a URL).
bool LooksLikeUrl(const std::string& target) {
  const size_t colon = target.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(letter || (i > 0 && other))) return false;
  }
  return true;
}

}  // namespace platform

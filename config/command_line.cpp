#include "config/command_line.h"

#include "config/settings_tree.h"

namespace config {

std::vector<std::string> SplitArguments(std::string_view text, std::string_view separators,
                                        bool quotes, bool keepEmpty) {
  std::vector<std::string> tokens;
  std::string token;
  bool escape = false;
  bool inQuotes = false;
  const auto endToken = [&]() {
    if (!token.empty() || keepEmpty) tokens.push_back(token);
    token.clear();
  };
  for (const char c : text) {
    if (escape) {
      token += c;
      escape = false;
      continue;
    }
    if (quotes && c == '\\') {
      escape = true;
      continue;
    }
    if (quotes && c == '"') {
      inQuotes = !inQuotes;
      if (!inQuotes) endToken();  // a closing quote always ends the token
      continue;
    }
    if (!inQuotes && separators.find(c) != std::string_view::npos) {
      endToken();
      continue;
    }
    token += c;
  }
  endToken();  // the end of the text ends the token, also inside an unclosed run
  return tokens;
}

int SettingsTree::ImportCommandLine(std::string_view commandLine, const char* text) {
  if (!IsValid()) return 0;
  SetString("app.cmdline", commandLine);
  const std::string_view line = text ? std::string_view(text) : commandLine;
  if (line.empty()) return 0;

  const std::vector<std::string> tokens = SplitArguments(line, " ", true, false);
  int count = 0;
  // The first token is the program name (or whatever a composed text puts first): skipped.
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token.size() < 2 || token[0] != '/') continue;
    const std::string_view s = std::string_view(token).substr(1);
    const size_t colon = s.find(':');
    const size_t equals = s.find('=');
    const size_t split = colon != std::string_view::npos ? colon : equals;
    const std::string_view key = s.substr(0, split);
    // A switch whose key the store cannot hold is ignored like any other malformed token.
    if (!IsStorableKey(key)) continue;
    if (split != std::string_view::npos) {
      SetString(key, s.substr(split + 1));
    } else {
      SetInt(key, 1);
    }
    ++count;
  }
  return count;
}

}  // namespace config

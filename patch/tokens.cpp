#include "patch/tokens.h"

namespace patch {

void SplitTokens(std::string_view text, std::string_view delimiters,
                 std::vector<std::string>& out) {
  // The walk ends at the first zero byte, as it does for the C texts the replies arrive as.
  const size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);

  // Backspaces erase the byte before them (none at the start) and vanish.
  std::string edited;
  if (text.find('\b') != std::string_view::npos) {
    edited.reserve(text.size());
    for (char c : text) {
      if (c == '\b') {
        if (!edited.empty()) edited.pop_back();
      } else {
        edited.push_back(c);
      }
    }
    text = edited;
  }

  std::string token;
  bool escape = false;
  bool quoted = false;
  auto finish = [&] {
    if (!token.empty()) out.push_back(std::move(token));
    token.clear();
  };
  for (char c : text) {
    if (escape) {
      token.push_back(c);
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      quoted = !quoted;
      if (!quoted) finish();
    } else if (!quoted && delimiters.find(c) != std::string_view::npos) {
      finish();
    } else {
      token.push_back(c);
    }
  }
  // The terminating zero: taken as a literal byte after a backslash (the pending token is then
  // lost), otherwise it ends the token, also inside an open quote.
  if (!escape) finish();
}

std::vector<std::string> SplitTokens(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> out;
  SplitTokens(text, delimiters, out);
  return out;
}

}  // namespace patch

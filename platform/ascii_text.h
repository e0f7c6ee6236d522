// ASCII text helpers: letter case, blanks and wildcard patterns, on string_view.
//
// Contract: pure functions, thread-safe, no exceptions beyond std::bad_alloc of a returned
// string. Only the ASCII letters A-Z/a-z change case; every other byte compares as itself, so
// UTF-8 names compare byte for byte outside ASCII.
#pragma once

#include <string>
#include <string_view>

namespace platform {

constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ToLowerAscii(std::string_view text);
// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Without leading and trailing blanks, tabs and line ends (' ' and '\t' to '\r').
std::string TrimBlanks(std::string_view text);
// Equal when compared without ASCII letter case.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
// Orders as the lower-cased texts would compare (bytes unsigned, a prefix first).
bool LessNoCase(std::string_view a, std::string_view b);

// Whole-name match without letter case: "*" any run (empty too), "?" one character. Iterative
// with one backtrack point: linear in practice, no recursion on hostile input.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

}  // namespace platform

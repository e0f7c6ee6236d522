/*
 * Classifies names for installing with ASCII case-insensitive comparisons. Fixed lists are
 * searched one by one through InList, wildcard names go through MatchesPattern, and extensions
 * come from the last path component. IsNativeFile and IsPresenceOnlyFile combine these tests.
 */
#include "apply/native_files.h"

#include <algorithm>

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Sizes are compared first, so std::equal never reads past the end of b.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

template <size_t N>
bool InList(const std::array<const char*, N>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const char* entry) { return EqualNoCase(entry, name); });
}

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion on hostile input.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // On a mismatch after a star, the star absorbs one more name character and matching resumes
      // just after it. For example, "*_license.txt" against "a_license.txt" first fails '_'
      // against 'a', then restarts at n = 1 and matches.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars were skipped just above, so "launchpoint.*" also accepts "launchpoint." with
  // nothing after the dot.
  return p == pattern.size();
}

bool IsHackShieldFile(std::string_view name) { return InList(kHackShieldFiles, name); }

bool IsMilesFile(std::string_view name) { return InList(kMilesFiles, name); }

bool IsPresenceOnlyFile(std::string_view name) {
  return IsHackShieldFile(name) || MatchesPattern("Virelda*.ini", name) || EqualNoCase(name, "GameGuard.des") ||
         MatchesPattern("launchpoint.*", name);
}

bool IsNativeFile(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  return EqualNoCase(tail, ".exe") || EqualNoCase(tail, ".dll") || IsHackShieldFile(name) ||
         MatchesPattern("Virelda*.ini", name) || EqualNoCase(name, "GameGuard.des") || IsMilesFile(name) ||
         MatchesPattern("launchpoint.*", name) || MatchesPattern("*_license.txt", name) ||
         EqualNoCase(name, "PatchNo.txt");
}

std::string_view ExtensionOf(std::string_view plainName) {
  const size_t slash = plainName.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? plainName : plainName.substr(slash + 1);
  const size_t dot = last.rfind('.');
  // A leading dot gives no extension, so ".mp3" has none and "a.b.mp3" gives "mp3". "dir.x/file"
  // gives none because only the last component is searched.
  if (dot == std::string_view::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

bool IsScrambledExtension(std::string_view extension) {
  static constexpr std::array<const char*, 8> kScrambled = {"mp3", "raw", "dds", "tga", "naf", "nx3", "cob", "nfm"};
  return InList(kScrambled, extension);
}

bool IsLooseResourceExtension(std::string_view extension) {
  return EqualNoCase(extension, "mp3") || EqualNoCase(extension, "raw");
}

/*
 * Classifies file names by comparing them, without regard to letter case, against fixed lists and
 * wildcard patterns, and decides how a received name is installed. ReadReceivedName first tests
 * the received name as it is, then decodes it if it is encoded and tests again. If neither is
 * native, the extension chooses between Resource and Archive.
 */
#include "storage/native_files.h"

#include <algorithm>

#include "platform/ascii_text.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"

namespace storage {

namespace {

using platform::EqualsNoCase;
using platform::MatchesWildcard;

// Linear scan of the list; a match on any entry is enough.
template <size_t N>
bool InList(const std::array<const char*, N>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const char* entry) { return EqualsNoCase(entry, name); });
}

}  // namespace

bool IsHackShieldFile(std::string_view name) { return InList(kHackShieldFiles, name); }

bool IsMilesFile(std::string_view name) { return InList(kMilesFiles, name); }

bool IsPresenceOnlyFile(std::string_view name) {
  return IsHackShieldFile(name) || MatchesWildcard("Virelda*.ini", name) ||
         EqualsNoCase(name, "GameGuard.des") || MatchesWildcard("launchpoint.*", name);
}

bool IsNativeFile(std::string_view name) {
  // Every suffix, pattern and list entry tested below needs at least 4 characters, so shorter
  // names are settled here.
  if (name.size() < 4) return false;
  return platform::EndsWithNoCase(name, ".exe") || platform::EndsWithNoCase(name, ".dll") ||
         IsHackShieldFile(name) || MatchesWildcard("Virelda*.ini", name) ||
         EqualsNoCase(name, "GameGuard.des") || IsMilesFile(name) ||
         MatchesWildcard("launchpoint.*", name) || MatchesWildcard("*_license.txt", name) ||
         EqualsNoCase(name, "PatchNo.txt");
}

bool IsLooseResourceName(std::string_view plainName) {
  const std::string_view extension = NameExtension(plainName);
  return EqualsNoCase(extension, "mp3") || EqualsNoCase(extension, "raw");
}

ReceivedName ReadReceivedName(std::string_view received) {
  ReceivedName view;
  // A native name is kept as received and is never decoded.
  if (IsNativeFile(received)) {
    view.kind = InstallKind::Native;
    view.plainName = std::string(received);
    return view;
  }
  view.plainName = IsEncodedName(received) ? DecodeName(received) : std::string(received);
  // A decoded name may still be native; it then returns with scrambledContent left false.
  if (IsNativeFile(view.plainName)) {
    view.kind = InstallKind::Native;
    return view;
  }
  // For example, "theme.mp3" becomes Resource and "map.dat" becomes Archive.
  view.kind = IsLooseResourceName(view.plainName) ? InstallKind::Resource : InstallKind::Archive;
  view.scrambledContent = IsScrambledContentName(view.plainName);
  return view;
}

}  // namespace storage

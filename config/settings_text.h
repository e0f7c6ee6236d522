// The text form of settings entries: one line per entry, "<letter>:<key>:<value>\n", with the
// letters S (text), F (float "%f"), V ("%f;%f;%f"), Q ("%f;%f;%f;%f"), N (integer) and, read
// only, T (16-bit integer). SettingsTree::LoadFromFile / SaveToFile (settings_tree.h) use these.
//
// ApplyConfigText stores the entries of `text` in order and returns false at the first line that
// has no ":" from its third character on, or whose key is not storable (SettingsTree::
// IsStorableKey); entries before it stay. Lines of other letters are skipped. ComposeConfigText
// writes every entry the text form can hold so that it reads back whole: lines are never cut, and
// an entry whose key holds ":" or a line feed, or whose text holds a line feed or a zero byte, is
// left out (it could not be read back).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace config {

class SettingsTree;

inline constexpr const char kSettingsMagic[] = "EV";
inline constexpr uint32_t kSettingsVersion = 0x30000;
inline constexpr int kSettingsCodec = 3;

bool ApplyConfigText(SettingsTree& store, std::string_view text);
std::string ComposeConfigText(SettingsTree& store);

}  // namespace config

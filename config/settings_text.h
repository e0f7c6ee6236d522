// The text form of settings entries: one line per entry, "<letter>:<key>:<value>\n", with the
// letters S (text), F (float "%f"), V ("%f;%f;%f"), Q ("%f;%f;%f;%f"), N (integer) and, read
// only, T (16-bit integer). SettingsTree::LoadFromFile / SaveToFile (settings_tree.h) use these.
//
// ApplyConfigText stores the entries of `text` in order. A line it cannot read (no ":" from its
// third character on, or a key that is not storable (SettingsTree::IsStorableKey)) is passed
// over and the lines after it are still read; its number
// (counted from 1, empty lines included) goes into `unread`, and the result is false when there
// was any. LoadFromFile logs each such line with the file's name through the report log (a key
// lost to a typo must not go unnoticed: the update key is one). Lines of letters other than
// S F N T V Q are skipped without a word. ComposeConfigText
// writes every entry the text form can hold so that it reads back whole: lines are never cut, and
// an entry whose key holds ":" or a line feed, or whose text holds a line feed or a zero byte, is
// left out (it could not be read back).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace config {

class SettingsTree;

inline constexpr const char kSettingsMagic[] = "EV";
inline constexpr uint32_t kSettingsVersion = 0x30000;
inline constexpr int kSettingsCodec = 3;

bool ApplyConfigText(SettingsTree& store, std::string_view text,
                     std::vector<size_t>* unread = nullptr);
std::string ComposeConfigText(SettingsTree& store);

}  // namespace config

/*
 * Turns a SettingsTree into its line text and back, and moves that text to and from files. Saving
 * runs LineWriter over the tree's Visit to collect one line per entry, encodes the text with the
 * settings codec, writes it beside the target and then renames it over the target. Loading reads
 * the bytes and either checks the header and decodes them or drops carriage returns that come
 * before line feeds. It then cuts the text at its first zero byte and hands it to ApplyConfigText,
 * which calls the tree's setters line by line under the store's lock. The numbers of lines
 * ApplyConfigText could not read come back to LoadFromFile, which logs each one.
 */
#include "config/settings_text.h"

#include <cstdio>
#include <cstring>

#include "config/codec.h"
#include "config/number_text.h"
#include "config/report.h"
#include "config/settings_tree.h"
#include "platform/files.h"
#include "platform/lock.h"

namespace config {

using platform::Lockable;
using platform::ScopedLock;

namespace {

// Writes one line per entry. Lines are never cut: the reader has no line limit, so a long text
// reads back whole. Entries the line form cannot carry are left out instead of breaking the file.
class LineWriter : public SettingsTree::SettingsVisitor {
 public:
  // Collects the lines in visiting order; ComposeConfigText moves the text out once Visit returns.
  std::string text;

  // A line feed would end the line early and a zero byte would cut the text on loading, so such a
  // text is dropped rather than written.
  void OnString(const std::string& key, const std::string& value) override {
    if (!KeyFits(key) || value.find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
      return;
    Line('S', key, value);
  }
  void OnFloat(const std::string& key, float v) override { Line('F', key, FixedText(v)); }
  void OnVector(const std::string& key, float x, float y, float z) override {
    const float v[3] = {x, y, z};
    Line('V', key, FixedListText(v, 3));
  }
  void OnQuaternion(const std::string& key, float x, float y, float z, float w) override {
    const float v[4] = {x, y, z, w};
    Line('Q', key, FixedListText(v, 4));
  }
  void OnInt(const std::string& key, int32_t v) override { Line('N', key, std::to_string(v)); }
  // Written with the integer letter, so on loading it goes through SetInt and comes back as a
  // 32-bit int entry.
  void OnShort(const std::string& key, int16_t v) override { Line('N', key, std::to_string(v)); }

 private:
  // A colon in the key would move the colon the reader treats as the end of the key, and a line
  // feed would split the line, so such a key is refused.
  static bool KeyFits(const std::string& key) {
    return key.find_first_of(std::string_view(":\n\0", 3)) == std::string::npos;
  }
  // Example: letter N, key a.b and value text 7 give the line N:a.b:7 followed by a line feed.
  void Line(char letter, const std::string& key, const std::string& value) {
    if (!KeyFits(key)) return;
    text += letter;
    text += ':';
    text += key;
    text += ':';
    text += value;
    text += '\n';
  }
};

}  // namespace

// The lock is held for the whole walk, so other threads using the store see none or all of the
// lines applied; the setters called here take the same re-entrant lock again.
bool ApplyConfigText(SettingsTree& store, std::string_view text, std::vector<size_t>* unread) {
  Lockable* lock = store.Lock();
  if (!lock) return false;
  ScopedLock guard(*lock, "XEnv", __LINE__);
  bool whole = true;
  // Sets the result to false and, when the caller asked for them, records the 1-based number of
  // the skipped line.
  const auto passOver = [&](size_t number) {
    whole = false;
    if (unread != nullptr) unread->push_back(number);
  };
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Stepping past the line feed means a final line feed ends the loop without an extra empty
    // line, while a last line with no line feed still runs to the end of the text.
    start = end + 1;
    ++number;
    // Empty lines still count in the numbering, so the reported numbers match the file's lines.
    if (line.empty()) continue;
    // Letter, one separator that is not looked at, then the key up to the next ":".
    const size_t colon = line.size() > 2 ? line.find(':', 2) : std::string_view::npos;
    if (colon == std::string_view::npos) {
      passOver(number);
      continue;
    }
    // Example: for F:a.b:1.5 the search from index 2 finds the colon at index 5, giving key a.b
    // and value 1.5; the value may itself hold colons, since only the first colon after the key is
    // looked for.
    const std::string_view key = line.substr(2, colon - 2);
    const std::string_view value = line.substr(colon + 1);
    // Lines of other letters are skipped before their key matters.
    if (std::string_view("SFNTVQ").find(line[0]) == std::string_view::npos) continue;
    // The setters would ignore this key anyway, and checking it here lets the line be reported.
    if (!SettingsTree::IsStorableKey(key)) {
      passOver(number);
      continue;
    }
    switch (line[0]) {
      case 'S': store.SetString(key, value); break;
      case 'F': store.SetFloat(key, SaturateToFloat(ParseDoublePrefix(value))); break;
      case 'N': store.SetInt(key, ParseIntPrefix(value)); break;
      // Only the low 16 bits of the 64-bit value are kept, read as a signed number, and then
      // stored as an int: 70000 becomes 4464 and 65535 becomes -1.
      case 'T': store.SetInt(key, int16_t(uint16_t(uint64_t(ParseInt64Prefix(value))))); break;
      case 'V': {
        float v[3];
        ParseFloatList(value, v, 3);
        store.SetVector(key, v[0], v[1], v[2]);
        break;
      }
      case 'Q': {
        float v[4];
        ParseFloatList(value, v, 4);
        store.SetQuaternion(key, v[0], v[1], v[2], v[3]);
        break;
      }
      default: break;
    }
  }
  // False when any line was skipped, even though every readable line was stored.
  return whole;
}

// Visit holds the store's lock while the visitor gathers, so the text is one consistent snapshot.
std::string ComposeConfigText(SettingsTree& store) {
  LineWriter writer;
  store.Visit(writer);
  return std::move(writer.text);
}

// The lock is held across reading, decoding and applying, so the file's entries land as one step.
bool SettingsTree::LoadFromFile(const std::string& fileName, bool encoded) {
  Lockable* lock = Lock();
  if (!lock) return false;
  ScopedLock guard(*lock, "XEnv", __LINE__);
  std::string bytes;
  if (!platform::ReadFile(fileName, bytes)) return false;
  // An empty file counts as a successful load that changes nothing.
  if (bytes.empty()) return true;

  std::string text;
  if (encoded) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // Input shorter than six bytes, or one that does not start with the settings magic and the
    // four fixed bytes after it, is refused before decoding.
    if (bytes.size() < 6 || bytes.compare(0, 2, kSettingsMagic) != 0 ||
        std::memcmp(data + 2, "\x00\x00\x03\x00", 4) != 0) {
      return false;
    }
    std::vector<uint8_t> decoded;
    if (!Codec::GetCodec(kSettingsCodec)
             .Decode(kSettingsMagic, kSettingsVersion, data, bytes.size(), decoded)) {
      return false;
    }
    text.assign(decoded.begin(), decoded.end());
  } else {
    // Text mode: a carriage return directly before a line feed is dropped.
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      // A carriage return that is not followed by a line feed is kept as part of its line.
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
      text += bytes[i];
    }
  }
  // Anything after a zero byte is ignored, in decoded and plain text alike.
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  std::vector<size_t> unread;
  const bool whole = ApplyConfigText(*this, text, &unread);
  for (const size_t number : unread) {
    // The line's text stays out of the log: it may hold a password.
    ReportLogLine(3,
                  "Settings file %s, line %d cannot be read and is skipped (lines are "
                  "LETTER:key:value)",
                  fileName, static_cast<long long>(number));
  }
  return whole;
}

// Only composing and encoding run under the lock; the file writes happen after it is released.
bool SettingsTree::SaveToFile(const std::string& fileName) {
  Lockable* lock = Lock();
  if (!lock) return false;
  std::vector<uint8_t> encoded;
  {
    ScopedLock guard(*lock, "XEnv", __LINE__);
    const std::string text = ComposeConfigText(*this);
    if (!Codec::GetCodec(kSettingsCodec)
             .Encode(kSettingsMagic, kSettingsVersion,
                     reinterpret_cast<const uint8_t*>(text.data()), text.size(), encoded)) {
      return false;
    }
  }
  // Written beside the file and moved over it, so a failed save keeps the previous file whole.
  const std::string sibling = fileName + ".new";
  const std::string_view bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  // A failed write deletes the partial sibling and leaves the target untouched.
  if (!platform::WriteFile(sibling, bytes, true)) {
    platform::DeleteFile(sibling);
    return false;
  }
  platform::ClearAttributes(fileName);
  // If the rename fails, the sibling is deleted so no .new file is left behind.
  if (!platform::RenameFile(sibling, fileName)) {
    platform::DeleteFile(sibling);
    return false;
  }
  return true;
}

}  // namespace config

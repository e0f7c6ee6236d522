// The launcher's settings store: a tree of typed entries under dotted, case-sensitive keys.
//
// What a caller may rely on:
//  - Every operation takes the store's re-entrant lock for its whole duration, so one store may be
//    used from several threads; a functor passed to Visit runs under that lock and must not wait
//    for another thread that uses the same store.
//  - Getters never fail: a missing key yields the caller's default. Setters convert as follows:
//    a text entry turns numbers set on it into text; a text set on a numeric entry is parsed into
//    that entry's type; an integer set on a float entry (or the reverse) changes the type.
//  - Numbers read from text follow the prefix rule (blanks, sign, digits; 0 when none) and
//    saturate instead of overflowing.
//  - A handle whose body could not be allocated ignores every change and answers defaults.
//  - Keys are bounded where they enter the tree: a key longer than kMaxKeyLength bytes or of more
//    than kMaxKeyDepth segments is not storable (IsStorableKey); the setters ignore it, loading a
//    file stops at its line with the result false, and a command-line switch naming it is not
//    stored or counted. So the tree is at most kMaxKeyDepth levels deep and every walk of it is
//    bounded; lookups of any key are linear in its length and allocate nothing.
//  - Instance() is the process-wide store, created on first use and never destroyed before the
//    process ends (worker threads may still read it while the process exits).
// Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {
class Lockable;
}

namespace config {

enum SettingType {
  XENV_NONE = 0,  // a branch without a value (the root is one)
  XENV_INT,
  XENV_FLOAT,
  XENV_VECTOR,
  XENV_TEXT,
  XENV_QUATERNION,
};

class SettingsTreeImpl;

class SettingsTree {
 public:
  // Called by Visit once per entry that carries a value, under its full dotted key.
  class SettingsVisitor {
   public:
    virtual ~SettingsVisitor() = default;
    virtual void OnString(const std::string& key, const std::string& text) {}
    virtual void OnFloat(const std::string& key, float value) {}
    virtual void OnVector(const std::string& key, float x, float y, float z) {}
    virtual void OnQuaternion(const std::string& key, float x, float y, float z, float w) {}
    virtual void OnInt(const std::string& key, int32_t value) {}
    virtual void OnShort(const std::string& key, int16_t value) {
    }  // the store creates no such entry
  };

  SettingsTree();
  ~SettingsTree();
  SettingsTree(const SettingsTree&) = delete;
  SettingsTree& operator=(const SettingsTree&) = delete;

  static SettingsTree& Instance();

  // Bounds of a storable key. Settings keys are a few short words; these leave ample room.
  static constexpr size_t kMaxKeyLength = 255;
  static constexpr size_t kMaxKeyDepth = 16;  // segments, that is at most 15 dots
  static bool IsStorableKey(std::string_view key);

  // False only when the body could not be allocated (the handle then ignores everything).
  bool IsValid() const { return impl_ != nullptr; }

  void SetInt(std::string_view key, int32_t value);
  void SetFloat(std::string_view key, float value);
  void SetString(std::string_view key, std::string_view text);
  void SetString(std::string_view key, const char* text);  // nullptr stores an empty text
  void SetVector(std::string_view key, float x, float y, float z);
  void SetQuaternion(std::string_view key, float x, float y, float z, float w);

  // The value as text; "<NULL>" for a branch, and for a missing key when no default is given.
  std::string GetString(std::string_view key, const char* defaultText = nullptr);
  std::string GetString(std::string_view key, const std::string& defaultText);
  int32_t GetInt(std::string_view key, int32_t defaultValue);
  bool HasKey(std::string_view key);
  // Takes the entry away: a key with entries below it keeps them and becomes a plain branch;
  // branches left holding nothing go as well. Nothing reads a removed key as present again.
  void Remove(std::string_view key);
  // The entry's type; XENV_NONE for a branch and for a missing key (HasKey tells them apart).
  SettingType GetType(std::string_view key);

  // Reports every entry depth first, children in byte order of their names; returns the count.
  int Visit(SettingsVisitor& functor);

  // Text form and files (settings_text.cpp). Encoded files are "EV", 0x30000, codec 3.
  // LoadFromFile reads every line it can: one it cannot is logged with the file's name and its
  // line number and passed over (the result is then false).
  bool LoadFromFile(const std::string& fileName, bool encoded);
  bool SaveToFile(const std::string& fileName);

  // Command-line switches (command_line.cpp): keeps `commandLine` (the process's own, read once
  // by the program's main) as "app.cmdline" and imports the switches of `text`, or of
  // `commandLine` itself when `text` is null.
  int ImportCommandLine(std::string_view commandLine, const char* text = nullptr);

  // The store's re-entrant lock (for a caller that makes several calls one step); nullptr for an
  // empty handle.
  platform::Lockable* Lock();

 private:
  SettingsTreeImpl* impl_;
};

}  // namespace config

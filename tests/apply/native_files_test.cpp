/*
 * Checks the native-file name rules against their expected answers: which names are native, which
 * are checked for presence only, which belong to the HackShield or Miles sets, how wildcard
 * patterns match, and which extensions are scrambled or loose. Each table row pins one name
 * against every predicate at once, so a rule changed for one set shows up in the other columns.
 */
#include "apply/native_files.h"

#include <gtest/gtest.h>

#include <string>

#include "apply/safe_names.h"

namespace {

// The four flags are the expected answers of IsNativeFile, IsPresenceOnlyFile, IsHackShieldFile
// and IsMilesFile for one name; in the table every HackShield row is also presence-only and
// native.
struct NameCase {
  const char* name;
  bool native;
  bool presenceOnly;
  bool hackShield;
  bool miles;
};

TEST(NativeFileRules, ClassifiesNames) {
  const NameCase cases[] = {
      {"x.dll", true, false, false, false},
      {"a.dll", true, false, false, false},        // five characters is enough
      {"dll", false, false, false, false},         // three characters never are
      {".dll", true, false, false, false},
      {"Game.EXE", true, false, false, false},
      {"sub/tool.exe", true, false, false, false},
      {"x.dllx", false, false, false, false},
      {"EhSvc.dll", true, true, true, false},
      {"ehsvc.DLL", true, true, true, false},
      {"HShield.dat", true, true, true, false},    // native only through the list
      {"v3warpds.v3d", true, true, true, false},
      {"3N.mhe", true, true, true, false},
      {"mssogg.asi", true, false, false, true},
      {"MSSDOLBY.FLT", true, false, false, true},
      {"Virelda_test.ini", true, true, false, false},
      {"VIRELDA.INI", true, true, false, false},
      {"MyVirelda.ini", false, false, false, false},  // the pattern matches from the first character
      {"Virelda.ini.bak", false, false, false, false},
      {"GameGuard.des", true, true, false, false},
      {"launchpoint.cfg", true, true, false, false},
      {"launchpoint", false, false, false, false},
      {"Game_license.txt", true, false, false, false},
      {"_license.txt", true, false, false, false},
      {"license.txt", false, false, false, false},
      {"patchno.TXT", true, false, false, false},
      {"data/a.bin", false, false, false, false},
      {"menu.txt", false, false, false, false},
  };
  // The four checks of one name share the loop body, so the trace labels each failure with the
  // name that caused it.
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsNativeFile(c.name), c.native);
    EXPECT_EQ(IsPresenceOnlyFile(c.name), c.presenceOnly);
    EXPECT_EQ(IsHackShieldFile(c.name), c.hackShield);
    EXPECT_EQ(IsMilesFile(c.name), c.miles);
  }
}

// Names like HShield.dat or v3warpds.v3d match no native extension, so this fails if a listed name
// is left out of the lists that IsNativeFile consults.
TEST(NativeFileRules, EveryListedNameIsNative) {
  for (const char* name : kHackShieldFiles) EXPECT_TRUE(IsNativeFile(name)) << name;
  for (const char* name : kMilesFiles) EXPECT_TRUE(IsNativeFile(name)) << name;
}

// Per the cases, matching ignores case ("A?C" matches "abc"), '*' also matches nothing, '?' needs
// exactly one character, and the whole name must be consumed ("a*" refuses "ba").
TEST(NativeFileRules, PatternMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "", true},       {"?", "", false},      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
      {"*.*", "abc", false}, {"*x", "xxxx", true},  {"A?C", "abc", true},     {"*_license.txt", "a_LICENSE.TXT", true},
      {"**a", "a", true},    {"a*", "ba", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  // A long hostile name does not make matching blow up.
  EXPECT_FALSE(MatchesPattern("*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

// The extension is the text after the last dot of the last path component, with its case kept; the
// loose extensions (mp3, raw) are also scrambled ones, while dds, tga and the model formats are
// scrambled but not loose.
TEST(NativeFileRules, ExtensionsAndScrambling) {
  struct Case {
    const char* name;
    const char* extension;
    bool scrambled;
    bool loose;
  } cases[] = {
      {"music/theme.MP3", "MP3", true, true},
      {"a.raw", "raw", true, true},
      {"t.dds", "dds", true, false},
      {"t.TGA", "TGA", true, false},
      {"x.naf", "naf", true, false},
      {"x.nx3", "nx3", true, false},
      {"x.cob", "cob", true, false},
      {"x.nfm", "nfm", true, false},
      {"menu.txt", "txt", false, false},
      {".mp3", "", false, false},        // a leading dot does not start an extension
      {"dir.d/file", "", false, false},  // only the last component counts
      {"a.b.dds", "dds", true, false},
      {"noext", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(ExtensionOf(c.name)), c.extension);
    EXPECT_EQ(IsScrambledExtension(ExtensionOf(c.name)), c.scrambled);
    EXPECT_EQ(IsLooseResourceExtension(ExtensionOf(c.name)), c.loose);
  }
}

// Dots alone are no escape: "..x", "x.." and "..." stay inside, while ".." as a whole component, a
// leading slash, a backslash, an embedded NUL or a trailing slash refuses the name.
TEST(SafeNames, RefusesNamesThatLeaveTheirFolder) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"x.dll", true},
      {"data/a.bin", true},
      {"a/./b.txt", true},
      {"..x", true},
      {"x..", true},
      {"...", true},
      {"", false},
      {"../x.dll", false},
      {"/tmp/x.dll", false},
      {"a/../../b.txt", false},
      {"a/..", false},
      {"..", false},
      {"..\\x.dll", false},
      {"a\\b", false},
      {std::string("x\0.dll", 6), false},
      {"a/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeRelativeName(c.name), c.safe) << c.name;
}

}  // namespace

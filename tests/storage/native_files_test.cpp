/*
 * Checks the name rules for native files: which names IsNativeFile accepts, which of them also
 * belong to the presence-only, kHackShieldFiles and kMilesFiles groups, and how an extension
 * selects scrambled content and loose resources. Each case pairs a name with its expected answers
 * and runs it through every predicate, so a change to one rule shows up against all of them.
 */
#include "storage/native_files.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/content_scrambling.h"

namespace storage {
namespace {

// One expected answer per predicate; in these rows a group flag is set only where native is also
// set.
struct NameCase {
  const char* name;
  bool native;
  bool presenceOnly;
  bool hackShield;
  bool miles;
};

// The rows show the rules: a .dll or .exe ending in any case makes a name native, even with a path
// or nothing before the dot, while the bare extension or text after it does not. Listed names are
// native whatever their extension. The .ini pattern matches only from the first character and only
// when .ini ends the name, and "_license.txt" needs its underscore.
TEST(NativeFileRules, ClassifiesNames) {
  const NameCase cases[] = {
      {"x.dll", true, false, false, false},
      {"a.dll", true, false, false, false},  // five characters is enough
      {"dll", false, false, false, false},   // three characters never are
      {".dll", true, false, false, false},
      {"Game.EXE", true, false, false, false},
      {"sub/tool.exe", true, false, false, false},
      {"x.dllx", false, false, false, false},
      {"EhSvc.dll", true, true, true, false},
      {"ehsvc.DLL", true, true, true, false},
      {"HShield.dat", true, true, true, false},  // native only through the list
      {"v3warpds.v3d", true, true, true, false},
      {"3N.mhe", true, true, true, false},
      {"mssogg.asi", true, false, false, true},
      {"MSSDOLBY.FLT", true, false, false, true},
      {"Virelda_test.ini", true, true, false, false},
      {"VIRELDA.INI", true, true, false, false},
      {"MyVirelda.ini", false, false, false,
       false},  // the pattern matches from the first character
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
  // SCOPED_TRACE labels each failure with its name, since the four checks share one loop.
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsNativeFile(c.name), c.native);
    EXPECT_EQ(IsPresenceOnlyFile(c.name), c.presenceOnly);
    EXPECT_EQ(IsHackShieldFile(c.name), c.hackShield);
    EXPECT_EQ(IsMilesFile(c.name), c.miles);
  }
}

TEST(NativeFileRules, EveryListedNameIsNative) {
  for (const char* name : kHackShieldFiles) EXPECT_TRUE(IsNativeFile(name)) << name;
  for (const char* name : kMilesFiles) EXPECT_TRUE(IsNativeFile(name)) << name;
}

// The extension is the text after the last dot of the last path component, kept as typed; a
// leading dot starts none, and matching ignores case. Only mp3 and raw names are loose, and both
// are also scrambled.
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
    EXPECT_EQ(std::string(NameExtension(c.name)), c.extension);
    EXPECT_EQ(IsScrambledContentName(c.name), c.scrambled);
    EXPECT_EQ(IsLooseResourceName(c.name), c.loose);
  }
}

}  // namespace
}  // namespace storage

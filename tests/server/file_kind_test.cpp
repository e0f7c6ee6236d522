/*
 * Checks that ClassifyBuildFile, which turns a build file's name into a kind, a published name and
 * a scrambled-content flag, agrees with the storage-side reader of published names. The first test
 * sends varied names through ReadReceivedName and compares the result. The second pins down the
 * kind and name form for fixed cases. The last two feed names that must be refused, including
 * folder names that the reader would take for encoded ones. The second argument is the launcher's
 * name, and the case that matches it is expected back as FileKind::Launcher.
 */
#include "server/file_kind.h"

#include <gtest/gtest.h>

#include "platform/ascii_text.h"
#include "storage/name_scrambler.h"
#include "storage/native_files.h"

using server::ClassifyBuildFile;
using server::FileKind;
using server::PublishedFile;

// The release builder publishes a build file under a name; the launcher reads that name back.
// Both must agree on the file's plain name, where it is installed and whether its content is
// stored scrambled, for every kind of name a build holds.
TEST(FileKind, TheLauncherReadsEveryPublishedNameAsTheBuilderMeantIt) {
  // The launcher's own name is not in this list, so every result should be Native, Resource or
  // Archive. Those are the only three kinds the mapping below produces.
  const char* names[] = {"a.dll",         "Game.EXE",
                         "EhSvc.dll",     "v3warpds.v3d",
                         "mssogg.asi",    "Virelda_test.ini",
                         "VIRELDA.INI",   "GameGuard.des",
                         "launchpoint.x", "eula_license.txt",
                         "PatchNo.txt",   "MyVirelda.ini",
                         "readme.txt",    "v3warpds.v3",
                         "menu.txt",      "Tex.DDS",
                         "theme.mp3",     "voice.RAW",
                         "model.nx3",     "data/a.bin",
                         "data/skin.tga", "ab",
                         "x.y.z",         ".hidden"};
  for (const char* name : names) {
    PublishedFile p;
    std::string reason;
    ASSERT_TRUE(ClassifyBuildFile(name, "Virelda.exe", p, reason)) << name << ": " << reason;
    const storage::ReceivedName read = storage::ReadReceivedName(p.publishedName);
    // Case is ignored because a scrambled name decodes to lower case, as the next test shows:
    // Tex.DDS reads back as tex.dds.
    EXPECT_TRUE(platform::EqualsNoCase(read.plainName, name))
        << name << " read as " << read.plainName;
    // Any install kind other than Native or Resource is treated as Archive.
    const FileKind kind = read.kind == storage::InstallKind::Native     ? FileKind::Native
                          : read.kind == storage::InstallKind::Resource ? FileKind::Resource
                                                                        : FileKind::Archive;
    EXPECT_EQ(kind, p.kind) << name;
    // The reader sees only the published name, so that name alone must carry whether the content
    // is scrambled.
    EXPECT_EQ(read.scrambledContent, p.scrambledContent) << name;
  }
}

TEST(FileKind, KindAndPublishedName) {
  struct Case {
    std::string name;
    FileKind kind;
    bool scrambledName;
    bool scrambledContent;
  } cases[] = {
      {"Virelda.exe", FileKind::Launcher, false, false},
      {"x.dll", FileKind::Native, false, false},
      {"sub/EhSvc.dll", FileKind::Native, false, false},
      {"menu.txt", FileKind::Archive, true, false},
      {"Tex.DDS", FileKind::Archive, true, true},
      {"theme.mp3", FileKind::Resource, true, true},
      {"data/a.bin", FileKind::Archive, false, false},  // '/' has no scrambled form
  };
  for (const Case& c : cases) {
    PublishedFile p;
    std::string reason;
    ASSERT_TRUE(ClassifyBuildFile(c.name, "Virelda.exe", p, reason)) << c.name << ": " << reason;
    EXPECT_EQ(p.kind, c.kind) << c.name;
    EXPECT_EQ(p.scrambledContent, c.scrambledContent) << c.name;
    // A scrambled name differs from the input and is recognised by IsEncodedName. It decodes to
    // the lower-cased input and must not look like a native file, as with menu.txt.
    if (c.scrambledName) {
      EXPECT_NE(p.publishedName, c.name);
      EXPECT_TRUE(storage::IsEncodedName(p.publishedName)) << c.name;
      std::string lower = c.name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(storage::DecodeName(p.publishedName), lower);
      EXPECT_FALSE(storage::IsNativeFile(p.publishedName));
    } else {
      // Unscrambled names are published exactly as given: the launcher, native libraries and any
      // path containing a folder.
      EXPECT_EQ(p.publishedName, c.name);
    }
  }
}

TEST(FileKind, NamesTheLauncherCannotReceiveAreRefused) {
  // The list covers parent and dot segments, an absolute path, an empty segment, a colon, a
  // backslash, a quote, a non-ASCII byte, a control character, an empty name and a resource-type
  // file inside a folder.
  for (const char* name :
       {"../x.bin", "a/../b.bin", "/etc/passwd", "a//b", "./a", "a:b.bin", "a\\b.bin",
        "q\"uote.bin", "caf\xC3\xA9.bin", "tab\t.bin", "", "music/theme.mp3"}) {
    PublishedFile p;
    std::string reason;
    EXPECT_FALSE(ClassifyBuildFile(name, "", p, reason)) << name;
    // Every refusal comes with a non-empty reason.
    EXPECT_FALSE(reason.empty());
  }
  PublishedFile p;
  std::string reason;
  // This name has no separators and no odd characters, so it can be refused only for its length.
  EXPECT_FALSE(ClassifyBuildFile(std::string(254, 'a'), "", p, reason));
}

TEST(FileKind, PlainNamesTheLauncherWouldMisreadAreRefused) {
  // Among folder names (which have no scrambled form) look for ones the launcher takes for a
  // scrambled name: it would decode them into another name, whether or not the content is
  // scrambled too.
  for (const char* extension : {".dds", ".bin"}) {
    int misread = 0;
    // At most 2000 candidates are tried, and the loop stops after three hits per extension.
    for (int i = 0; i < 2000 && misread < 3; ++i) {
      std::string name = "dir/t" + std::to_string(i) + extension;
      // Only names the reader would decode are fed to the classifier; the rest are skipped.
      if (!storage::IsEncodedName(name)) continue;
      ++misread;
      PublishedFile p;
      std::string reason;
      EXPECT_FALSE(ClassifyBuildFile(name, "", p, reason)) << name;
    }
    EXPECT_GT(misread, 0) << "about one name in 84 reads as scrambled";
  }
}

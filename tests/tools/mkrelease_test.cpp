// virelda-mkrelease as an operator runs it: a build folder in, a release directory out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "patch/checksum.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"
#include "tests/support/temp_folder.h"

using namespace patch;

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

// Makes the parent folders first, so a nested relative path such as b/data/a.bin can be written
// into an empty temporary folder; an existing file is truncated.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Gives the whole file as bytes; a file that cannot be opened gives empty text rather than an
// error.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tool's exit code with its captured standard output and standard error.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs virelda-mkrelease with the arguments, each quoted for the shell.
Outcome MkRelease(const TempDir& tmp, const std::vector<std::string>& args) {
  // The command runs the built tool from VIRELDA_BIN_DIR with each argument wrapped in single
  // quotes, where an inner quote becomes '\'' (close, escaped quote, reopen). For example, the
  // mirror text 'http'm/p is passed as ''\''http'\''m/p' and reaches the tool unchanged. Standard
  // output and error go to out.txt and err.txt in `tmp`, which each run overwrites. The code is -1
  // when the process did not exit normally.
  std::string command = std::string(VIRELDA_BIN_DIR) + "/virelda-mkrelease";
  for (const std::string& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  command += " >" + tmp / "out.txt" + " 2>" + tmp / "err.txt";
  int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(tmp / "out.txt"),
          Read(tmp / "err.txt")};
}

// Takes `content` by value because ScrambleContent works in place; the checksum is over the
// scrambled bytes, the form the check list records.
std::string ScrambledChecksum(std::string content) {
  storage::ScrambleContent(reinterpret_cast<uint8_t*>(content.data()), content.size());
  return MakeChecksum(content.data(), content.size());
}

}  // namespace

// Exit codes tell usage apart: 0 for --help, 2 for a missing required argument, 1 for a refused
// release.
TEST(MkRelease, UsageAndRequiredArguments) {
  TempDir tmp;
  Outcome help = MkRelease(tmp, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--mirror"), std::string::npos);
  Outcome bare = MkRelease(tmp, {tmp / "rel"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_NE(bare.err.find("--app is required"), std::string::npos) << bare.err;
  Write(tmp / "b/menu.txt", "x");
  Outcome noMirror =
      MkRelease(tmp, {"--app", "DEMO", "--version", "1", "--build", tmp / "b", tmp / "rel"});
  EXPECT_EQ(noMirror.code, 1);
  EXPECT_NE(noMirror.err.find("no mirror"), std::string::npos) << noMirror.err;
  // A server text the patch server could not carry in its reply is refused before anything
  // is written.
  for (const char* mirror : {"'http'caf\xC3\xA9/p", "'http'a b/p", ""}) {
    Outcome bad = MkRelease(tmp, {"--app", "DEMO", "--version", "1", "--build", tmp / "b",
                                  "--mirror", mirror, tmp / "rel"});
    EXPECT_EQ(bad.code, 1) << mirror;
    EXPECT_NE(bad.err.find("invalid mirror text"), std::string::npos) << bad.err;
  }
  // The refused runs leave no release list behind.
  EXPECT_FALSE(fs::exists(tmp / "rel/lists/DEMO.release"));
}

TEST(MkRelease, VersionsRecordWhatChangedAndMirrorsHoldWhatTheLauncherExpects) {
  TempDir tmp;
  const std::string rel = tmp / "rel";
  Write(tmp / "b1/data/a.bin", std::string(300, 'a'));
  Write(tmp / "b1/tex.dds", "texture-1");
  Write(tmp / "b1/game.dll", "native-1");
  ASSERT_EQ(MkRelease(tmp, {"--app", "DEMO", "--version", "1", "--build", tmp / "b1", "--mirror",
                            "'http'm/patch", rel})
                .code,
            0);
  // Build 2 is build 1 with tex.dds changed, new.txt added and game.dll removed, while data/a.bin
  // stays, which gives the one-of-each summary below.
  fs::copy(tmp / "b1", tmp / "b2", fs::copy_options::recursive);
  Write(tmp / "b2/tex.dds", "texture-2");
  Write(tmp / "b2/new.txt", "hello");
  fs::remove(tmp / "b2/game.dll");
  // This run passes no --mirror and is still expected to succeed, unlike the first build in the
  // usage test.
  Outcome second = MkRelease(tmp, {"--app", "DEMO", "--version", "2", "--build", tmp / "b2", rel});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find("1 new, 1 changed, 1 unchanged, 1 removed"), std::string::npos)
      << second.out;

  const std::string tex = storage::EncodeName("tex.dds");
  const std::string txt = storage::EncodeName("new.txt");
  // Check list of version 2: every file of the build with the checksum of its scrambled form.
  std::string list2 = Read(rel + "/lists/DEMO/2.check");
  // Each line is name:checksum:size, where the size is the unscrambled length (300, 5, 9).
  // data/a.bin appears plain, while the other two appear under their encoded names.
  EXPECT_EQ(list2, "data/a.bin:" + ScrambledChecksum(std::string(300, 'a')) + ":300\n" + txt + ":" +
                       ScrambledChecksum("hello") + ":5\n" + tex + ":" +
                       ScrambledChecksum("texture-2") + ":9\n");
  // Version 1 kept its native file raw; version 2 holds only what changed, as blocks.
  EXPECT_EQ(Read(rel + "/mirror/1/game.dll"), "native-1");
  EXPECT_TRUE(fs::exists(rel + "/mirror/1/data/a.bin"));
  EXPECT_FALSE(fs::exists(rel + "/mirror/2/data/a.bin"));
  // Only the changed file is stored for version 2, as a compressed block that must unpack to the
  // new text.
  std::string block = Read(rel + "/mirror/2/" + tex), unpacked;
  ASSERT_TRUE(storage::DecompressBlockTo(reinterpret_cast<const uint8_t*>(block.data()),
                                         block.size(), unpacked));
  EXPECT_EQ(unpacked, "texture-2");
  std::string list = Read(rel + "/lists/DEMO.release");
  // The release entry holds the version, the plain and encoded names, the raw size, the scrambled
  // checksum, then the block's size and checksum, and the mirror folder /2/.
  EXPECT_NE(list.find("file\t2\ttex.dds\t" + tex + "\t9\t" + ScrambledChecksum("texture-2") + "\t" +
                      std::to_string(block.size()) + "\t" +
                      MakeChecksum(block.data(), block.size()) + "\t/2/\n"),
            std::string::npos)
      << list;
}

TEST(MkRelease, RepeatsAreIdempotentAndOlderOrAlteredVersionsRefused) {
  TempDir tmp;
  const std::string rel = tmp / "rel";
  Write(tmp / "b/Virelda.exe", "launcher-3");
  Write(tmp / "b/tool.dll", "tool");
  std::vector<std::string> args = {"--app",    "DEMO_TOOLS", "--version",  "3",
                                   "--build",  tmp / "b",    "--launcher", "Virelda.exe",
                                   "--mirror", "'http'm/p",  rel};
  Outcome first = MkRelease(tmp, args);
  ASSERT_EQ(first.code, 0) << first.err;
  // Launchers count the version of a tools file other than the launcher as a game version.
  EXPECT_NE(first.err.find("warning: tool.dll"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("warning: Virelda.exe"), std::string::npos) << first.err;
  const std::string list = Read(rel + "/lists/DEMO_TOOLS.release");
  EXPECT_NE(list.find("launcher\tVirelda.exe\n"), std::string::npos);
  EXPECT_EQ(Read(rel + "/mirror/tools/3/Virelda.exe"), "launcher-3");
  // Kept so the identical repeat can be shown to leave the list file unwritten.
  auto stamp = fs::last_write_time(rel + "/lists/DEMO_TOOLS.release");

  Outcome again = MkRelease(tmp, args);
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("already published"), std::string::npos) << again.out;
  EXPECT_EQ(fs::last_write_time(rel + "/lists/DEMO_TOOLS.release"), stamp);

  // Version 2 is refused because version 3 is already published for this app.
  Outcome older =
      MkRelease(tmp, {"--app", "DEMO_TOOLS", "--version", "2", "--build", tmp / "b", rel});
  EXPECT_EQ(older.code, 1);
  EXPECT_NE(older.err.find("below the newest published version 3"), std::string::npos) << older.err;

  // Republishing version 3 with different content must fail and leave both the list and the stored
  // mirror copy as they were.
  Write(tmp / "b/tool.dll", "tool-changed");
  Outcome altered = MkRelease(tmp, args);
  EXPECT_EQ(altered.code, 1);
  EXPECT_NE(altered.err.find("already published with other content"), std::string::npos);
  EXPECT_EQ(Read(rel + "/lists/DEMO_TOOLS.release"), list);
  EXPECT_EQ(Read(rel + "/mirror/tools/3/tool.dll"), "tool");

  // A mirror copy lost on the way is published again with the next version.
  fs::remove(rel + "/mirror/tools/3/Virelda.exe");
  // Index 3 of `args` is the value after --version.
  args[3] = "4";
  Outcome next = MkRelease(tmp, args);
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(Read(rel + "/mirror/tools/4/Virelda.exe"), "launcher-3");
}

TEST(MkRelease, BuildFoldersWithNamesTheLauncherCannotTakeAreRefused) {
  struct Case {
    const char* what;
    std::string file;
    std::string message;
  } cases[] = {
      {"colon", "a:b.txt", "a:b.txt"},
      {"resource in a folder", "music/theme.mp3", "Resource/"},
      {"empty native file", "empty.dll", "empty file"},
      {"same name in other case", "Menu.txt", "same name"},
  };
  // Each case runs in a fresh folder beside a valid menu.txt, so only the one bad name can cause
  // the refusal.
  for (const Case& c : cases) {
    TempDir tmp;
    Write(tmp / "b/menu.txt", "x");
    // Only the empty.dll case writes an empty file; every other case writes one byte.
    Write(tmp / ("b/" + c.file), c.file == "empty.dll" ? "" : "y");
    Outcome r = MkRelease(tmp, {"--app", "DEMO", "--version", "1", "--build", tmp / "b", "--mirror",
                                "'http'm/p", tmp / "rel"});
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(fs::exists(tmp / "rel/lists/DEMO.release")) << c.what;
  }
  TempDir tmp;
  Write(tmp / "outside.txt", "secret");
  Write(tmp / "b/menu.txt", "x");
  // A link inside the build pointing at a file outside it must be refused rather than followed.
  fs::create_symlink(tmp / "outside.txt", tmp / "b/link.txt");
  Outcome r = MkRelease(tmp, {"--app", "DEMO", "--version", "1", "--build", tmp / "b", "--mirror",
                              "'http'm/p", tmp / "rel"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
}

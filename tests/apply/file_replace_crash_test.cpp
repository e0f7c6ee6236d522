// Replacing installed files when the process stops part-way or the disk refuses a step: the name
// never goes missing, what a crash left is settled at start-up, and a folder that cannot be
// flushed fails the replace with its reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apply/file_replace.h"
#include "apply/version_stamps.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "tests/apply/apply_fixture.h"
#include "tests/support/process_guards.h"

using namespace apply;
using platform::Env;
using platform::EnvCall;

namespace {

using InterruptedReplace = WorkingDirTest;

const std::string kStampOne("\x01\x00\x00\x00", 4);
const std::string kStampTwo("\x02\x00\x00\x00", 4);

struct Replacer {
  const char* what;
  const char* path;
  std::string before, after;
  std::function<platform::Status(Env&)> replace;
};

std::vector<Replacer> Replacers() {
  return {
      {"native file", "game/x.dll", "old library", "new library",
       [](Env& env) { return ReplaceThroughSibling(env, "game/x.dll", "new library"); }},
      {"version stamp", "data.00A", kStampOne, kStampTwo,
       [](Env& env) { return WriteVersionStamp(env, "data.00A", 2); }},
  };
}

// A replace stopped after its Nth rename (every later rename refused, as a kill or a power loss
// would leave it): the name holds the whole old or the whole new content, never nothing.
TEST_F(InterruptedReplace, NoStepLeavesTheNameMissing) {
  for (const Replacer& r : Replacers()) {
    for (int stopAfter = 0; stopAfter <= 2; ++stopAfter) {
      SCOPED_TRACE(testing::Message() << r.what << ", stopped after rename " << stopAfter);
      std::filesystem::remove_all(dir_ + "/game");
      Write(r.path, r.before);
      platform::FaultEnv stop;
      stop.Fail(EnvCall::Rename, EIO, "*", stopAfter + 1, 0);
      r.replace(stop).IgnoreError();
      const std::string now = Read(r.path);
      EXPECT_TRUE(now == r.before || now == r.after) << now;
    }
  }
}

// What a crash can leave beside a file, old launchers' two-rename replace included, and what the
// start-up pass makes of it: the game folder (with its subfolders), the stamps in the working
// folder, the HackShield folder; files the launcher does not replace, and the archive's own
// files (the archive's to settle), are left as they are.
TEST_F(InterruptedReplace, StartUpSettlesWhatACrashLeft) {
  const std::map<std::string, std::string> before = {
      // ".new" beside its file: the rename never came.
      {"game/a.dll", "old a"},
      {"game/a.dll.new", "half"},
      // Between an old launcher's two renames: the ".new" was whole.
      {"game/plugins/b.dll.new", "new b"},
      {"game/plugins/b.dll.old", "old b"},
      // Moved aside, nothing after it.
      {"game/Resource/c.mp3.old", "old c"},
      // A leftover backup beside its file.
      {"game/d.exe", "new d"},
      {"game/d.exe.old", "old d"},
      // A first install cut short.
      {"game/e.dll.new", "half"},
      // The launcher's own file, replaced while it ran.
      {"game/virelda-launcher", "running launcher"},
      {"game/virelda-launcher.new", "half"},
      // Files the launcher never replaces keep whatever sits beside them.
      {"game/notes.txt.old", "the player's"},
      {"game/readme.txt", "readme"},
      {"game/readme.txt.new", "the player's"},
      // Stamps and a HackShield file in the working folder.
      {"data.00A.new", kStampTwo},
      {"data.00A.old", kStampOne},
      {"HackShield/EhSvc.dll.old", "old hs"},
      // The archive: a swap's and a save's files stay for the archive's recovery.
      {"data.000", "index"},
      {"data.000.old", "previous index"},
      {"data.003.new", "repacked"},
  };
  const std::map<std::string, std::string> after = {
      {"game/a.dll", "old a"},
      {"game/plugins/b.dll", "new b"},
      {"game/Resource/c.mp3", "old c"},
      {"game/d.exe", "new d"},
      {"game/virelda-launcher", "running launcher"},
      {"game/notes.txt.old", "the player's"},
      {"game/readme.txt", "readme"},
      {"game/readme.txt.new", "the player's"},
      {"data.00A", kStampTwo},
      {"HackShield/EhSvc.dll", "old hs"},
      {"data.000", "index"},
      {"data.000.old", "previous index"},
      {"data.003.new", "repacked"},
  };
  for (const auto& [path, content] : before) Write(path, content);
  ASSERT_TRUE(FinishInterruptedReplaces(env_, "game", "virelda-launcher").ok());
  std::vector<std::string> expected;
  for (const auto& [path, content] : after) {
    expected.push_back(path);
    EXPECT_EQ(Read(path), content) << path;
  }
  EXPECT_EQ(AllFiles(), expected);
  // Nothing is left to settle: a second pass changes nothing.
  ASSERT_TRUE(FinishInterruptedReplaces(env_, "game", "virelda-launcher").ok());
  EXPECT_EQ(AllFiles(), expected);
}

// The rename is in place, but until its folder is flushed a power loss may undo it: each replace
// fails with the flush's reason and the folder, so that no run reports it as done.
TEST_F(InterruptedReplace, FolderThatCannotBeFlushedFailsTheReplace) {
  struct Case {
    const char* what;
    std::function<platform::Status(Env&)> replace;
    const char* folder;
  } cases[] = {
      {"native file", [](Env& env) { return ReplaceThroughSibling(env, "game/x.dll", "new"); },
       "game"},
      {"version stamp", [](Env& env) { return WriteVersionStamp(env, "data.00A", 2); }, "."},
      {"loose file written whole",
       [](Env& env) { return WriteWholeFile(env, "game/y.raw", "raw"); }, "game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("game/x.dll", "old");
    platform::FaultEnv fault;
    fault.Fail(EnvCall::SyncFolder, EIO);
    const platform::Status failure = c.replace(fault);
    EXPECT_EQ(fault.Calls(EnvCall::SyncFolder), 1);
    EXPECT_EQ(Told(failure), platform::SystemErrorText(EIO) + "(5) - " + std::string(c.folder));
  }
}

}  // namespace

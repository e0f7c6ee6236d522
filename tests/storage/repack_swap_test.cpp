// Every intermediate state of the archive swap: whatever moment a crash or a failure stops it at,
// the archive comes back as one whole set of files, the old one or the new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "platform/files.h"
#include "storage/packed_archive.h"
#include "storage/packing_swap.h"
#include "tests/storage/archive_test_support.h"

using namespace storage;

namespace {

using namespace archive_test;

struct Rename {
  std::string from, to;
};

class SwapStates : public ::testing::Test {
 protected:
  TempDir dir;
  storage::ArchiveFiles files{dir.path() + "/", "data.000", "data"};
  // Data files the old set does not have (an archive whose entries use only some of them).
  std::set<int> absentOld;
  // Every state test runs over both layouts of the old set.
  const std::vector<std::set<int>> layouts = {{}, {3, 7}};

  std::vector<std::string> Names() const {
    std::vector<std::string> names = {"data.000"};
    for (int n = 1; n <= 8; ++n) names.push_back(storage::DataFileName("data", n));
    return names;
  }
  // Old set "old:<name>" in place, new set "new:<name>" beside it as ".new".
  void Reset() {
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    for (const std::string& name : Names()) {
      if (!AbsentInOldSet(name)) Spill(dir / name, "old:" + name);
      Spill(dir / (name + ".new"), "new:" + name);
    }
  }
  bool AbsentInOldSet(const std::string& name) const {
    for (int n : absentOld) {
      if (name == storage::DataFileName("data", n)) return true;
    }
    return false;
  }
  // The renames a complete swap makes, in order.
  std::vector<Rename> ForwardSteps() const {
    std::vector<Rename> steps = {{"data.000", "data.000.old"}};
    for (int n = 1; n <= 8; ++n) {
      std::string data = storage::DataFileName("data", n);
      if (!absentOld.count(n)) steps.push_back({data, data + ".old"});
      steps.push_back({data + ".new", data});
    }
    steps.push_back({"data.000.new", "data.000"});
    return steps;
  }
  // The renames that undo the state on disk: data files back first, the index last.
  std::vector<Rename> RestoreSteps() const {
    std::vector<Rename> steps;
    for (int n = 1; n <= 8; ++n) {
      std::string data = storage::DataFileName("data", n);
      if (!std::filesystem::exists(dir / (data + ".old"))) {
        // Swapped in where the old set had no file: back to ".new".
        if (std::filesystem::exists(dir / data) && !std::filesystem::exists(dir / (data + ".new")))
          steps.push_back({data, data + ".new"});
        continue;
      }
      if (std::filesystem::exists(dir / data)) steps.push_back({data, data + ".new"});
      steps.push_back({data + ".old", data});
    }
    if (std::filesystem::exists(dir / "data.000.old"))
      steps.push_back({"data.000.old", "data.000"});
    return steps;
  }
  void Apply(const std::vector<Rename>& steps, size_t count) {
    for (size_t k = 0; k < count; ++k) {
      std::filesystem::rename(dir / steps[k].from, dir / steps[k].to);
    }
  }
  // "old" or "new" when the index and every data file come from one set.
  std::string Verdict() const {
    std::string set = Slurp(dir / "data.000").substr(0, 3);
    for (const std::string& name : Names()) {
      if (set == "old" && AbsentInOldSet(name)) {
        if (std::filesystem::exists(dir / name)) return "extra " + name;
        continue;
      }
      if (!std::filesystem::exists(dir / name)) return "missing " + name;
      std::string content = Slurp(dir / name);
      std::string which = content.substr(0, 3);
      if (content != which + ":" + name) return "wrong " + name;
      if (!set.empty() && which != set) return "mixed";
      set = which;
    }
    return set;
  }
};

TEST_F(SwapStates, CrashDuringTheSwapIsCompletedWhenOpenedAndLeftoversGo) {
  for (const auto& layout : layouts) {
    absentOld = layout;
    auto steps = ForwardSteps();
    for (size_t k = 0; k <= steps.size(); ++k) {
      SCOPED_TRACE(testing::Message() << layout.size() << " absent, " << k << " steps");
      Reset();
      Apply(steps, k);
      // Opening recovers first and only then drops what no state needs: a run killed before
      // the swap (k == 0) leaves ".new" files that go; a committed swap uses them.
      PackedArchive fs(platform::Env::Default(), dir.path());
      ASSERT_TRUE(fs.OpenArchive().ok());
      EXPECT_EQ(Verdict(), k == 0 ? "old" : "new");
      for (const std::string& name : Names()) {
        EXPECT_FALSE(std::filesystem::exists(dir / (name + ".new"))) << name;
      }
    }
  }
}

TEST_F(SwapStates, FailureDuringTheSwapRestoresTheOldSet) {
  for (const auto& layout : layouts) {
    absentOld = layout;
    auto steps = ForwardSteps();
    for (size_t k = 1; k < steps.size(); ++k) {
      SCOPED_TRACE(testing::Message() << layout.size() << " absent, " << k << " steps");
      Reset();
      Apply(steps, k);
      ASSERT_TRUE(storage::RestoreOldFiles(platform::Env::Default(), files));
      storage::DeleteNewFiles(platform::Env::Default(), files);
      EXPECT_EQ(Verdict(), "old");
      for (const std::string& name : Names()) {
        EXPECT_FALSE(std::filesystem::exists(dir / (name + ".new"))) << name;
        EXPECT_FALSE(std::filesystem::exists(dir / (name + ".old"))) << name;
      }
    }
  }
}

TEST_F(SwapStates, RestoringBeforeTheCommitPointMovesNothing) {
  // A swap refused before it began (a ".new" missing) leaves every current file where it is,
  // also one whose ".new" is the missing one.
  absentOld = {};
  Reset();
  std::filesystem::remove(dir / "data.005.new");
  EXPECT_FALSE(storage::ApplyNewFiles(platform::Env::Default(), files, nullptr));
  ASSERT_TRUE(storage::RestoreOldFiles(platform::Env::Default(), files));
  storage::DeleteNewFiles(platform::Env::Default(), files);
  EXPECT_EQ(Verdict(), "old");
}

TEST_F(SwapStates, CrashWhileRestoringIsStillAWholeSet) {
  for (const auto& layout : layouts) {
    absentOld = layout;
    auto steps = ForwardSteps();
    for (size_t k = 1; k < steps.size(); ++k) {
      Reset();
      Apply(steps, k);
      auto restore = RestoreSteps();
      for (size_t j = 0; j <= restore.size(); ++j) {
        SCOPED_TRACE(testing::Message()
                     << layout.size() << " absent, " << k << " forward, " << j << " back");
        Reset();
        Apply(steps, k);
        Apply(restore, j);
        ASSERT_TRUE(storage::RecoverArchiveFiles(platform::Env::Default(), files).ok());
        // Until the index itself is back, the swap counts as committed and is completed.
        EXPECT_EQ(Verdict(), j == restore.size() ? "old" : "new");
      }
    }
  }
}

TEST_F(SwapStates, MissingIndexTable) {
  struct Case {
    const char* what;
    bool old, fresh;           // data.000.old, data.000.new present (no data.000)
    bool indexAfter;           // data.000 exists afterwards
    std::string indexContent;  // when it does
  };
  const Case cases[] = {
      {"backup only: the backup becomes the index", true, false, true, "old:data.000"},
      {"new index only (a first save cut short): not trusted", false, true, false, ""},
      {"nothing: a new archive", false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    std::filesystem::remove(dir / "data.000");
    if (!c.fresh) std::filesystem::remove(dir / "data.000.new");
    if (c.old) Spill(dir / "data.000.old", "old:data.000");
    ASSERT_TRUE(storage::RecoverArchiveFiles(platform::Env::Default(), files).ok());
    EXPECT_EQ(std::filesystem::exists(dir / "data.000"), c.indexAfter);
    if (c.indexAfter) {
      EXPECT_EQ(Slurp(dir / "data.000"), c.indexContent);
    }
  }
}

TEST_F(SwapStates, CommittedSwapThatCannotBeCompletedRefusesToOpen) {
  Reset();
  Apply(ForwardSteps(), 1);  // committed
  // data.003 cannot be moved aside: its ".old" is a folder with something in it.
  std::filesystem::create_directories(dir / "data.003.old/blocker");
  EXPECT_FALSE(storage::RecoverArchiveFiles(platform::Env::Default(), files).ok());
  PackedArchive fs(platform::Env::Default(), dir.path());
  EXPECT_FALSE(fs.OpenArchive().ok());
  // Once the obstacle is gone the next opening completes the swap.
  std::filesystem::remove_all(dir / "data.003.old");
  ASSERT_TRUE(storage::RecoverArchiveFiles(platform::Env::Default(), files).ok());
  EXPECT_EQ(Verdict(), "new");
}

// A folder that cannot be flushed may lose the renames before it at a power loss, so each flush
// of the swap is a step that can fail: the swap reports it (errno, the folder) and is undone,
// and an opening that completes a committed swap refuses the archive while it cannot flush.
TEST_F(SwapStates, FolderThatCannotBeFlushedFailsTheSwap) {
  // The swap flushes the folder before the commit point, after it, after the data files and
  // after the index.
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    absentOld = {};
    Reset();
    std::vector<platform::Status> reported;
    {
      platform::FaultEnv env;
      env.Fail(platform::EnvCall::SyncFolder, test_numbers::kIo, "*", nth);
      EXPECT_FALSE(storage::ApplyNewFiles(
          env, files, [&](const platform::Status& failure) { reported.push_back(failure); }));
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].error(), platform::ErrnoError(test_numbers::kIo));
    EXPECT_EQ(reported[0].subject(), files.root);
    ASSERT_TRUE(storage::RestoreOldFiles(platform::Env::Default(), files));
    storage::DeleteNewFiles(platform::Env::Default(), files);
    EXPECT_EQ(Verdict(), "old");
  }

  Reset();
  Apply(ForwardSteps(), 3);  // committed, one data file swapped
  {
    platform::FaultEnv env;
    env.Fail(platform::EnvCall::SyncFolder, test_numbers::kIo, "*", 1, 0);
    const platform::Status recovered = storage::RecoverArchiveFiles(env, files);
    EXPECT_EQ(recovered.error(), platform::ErrnoError(test_numbers::kIo));
    EXPECT_EQ(recovered.subject(), files.root);
  }
  ASSERT_TRUE(storage::RecoverArchiveFiles(platform::Env::Default(), files).ok());
  EXPECT_EQ(Verdict(), "new");
}

}  // namespace

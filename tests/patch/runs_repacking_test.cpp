// The scanner as the repacking run's host: names and progress in the scanner's fields, the
// states, cancel, and the handler's swap slot, over a real archive.
#include <gtest/gtest.h>

#include "patch/disk_space.h"
#include "patch/update_scanner.h"
#include "platform/fault_env.h"
#include "storage/packed_archive.h"
#include "storage/repacking.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/process_guards.h"
#include "tests/support/system_network.h"

using namespace patch;
using namespace storage;

using namespace scanner_test;

namespace {

// Exercises the scanner as host of a repacking run over a real packed archive of twelve files. The
// fixture builds and indexes that archive inside a temporary working directory, then wires a
// recording log, download handler and reporter into a scanner that runs on a fault-injecting
// environment. A test either starts the run on the worker with StartRepacking and waits for it to
// go idle, or calls the static DoRepacking directly on its own thread. It then reads the scanner's
// names and progress, the log lines, the handler's FinishRepacking calls, the reported failures
// and the directory listing for ".new" files.
class RepackingRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // The working directory moves into the temporary folder before the archive is opened, and
    // TearDown restores it only after the archive is closed.
    cwd = std::make_unique<ScopedWorkingDir>(dir.path());
    fs = std::make_unique<PackedArchive>(platform::Env::Default(), dir.path());
    ASSERT_TRUE(fs->OpenArchive().ok());
    for (int i = 0; i < 12; ++i) {
      const std::string name = "data/file" + std::to_string(i) + ".bin";
      // Each file gets its own size, 1000 + 37 * i bytes, so 1000 bytes for file0 and 1407 for
      // file11, and a fill letter of its own.
      const std::string bytes(1000 + i * 37, static_cast<char>('a' + i));
      std::unique_ptr<Stream> file = fs->Open(name, OpenMode::Write);
      ASSERT_TRUE(file);
      ASSERT_TRUE(fs->Commit(file.get(), static_cast<uint32_t>(bytes.size()), bytes.data()).ok());
    }
    // The index is saved after all twelve commits, so the archive on disk lists every entry before
    // any run reads it.
    ASSERT_TRUE(fs->SaveIndex().ok());
    scanner.SetLoggingHandler(&log);
    scanner.SetDownloadHandler(&handler);
    // The reporter is placed in the scanner's context rather than set through a setter; the
    // free-space test reads the failures shown to the player from it.
    scanner.context().reporter = &reporter;
  }
  void TearDown() override {
    fs.reset();
    cwd.reset();
  }

  TempDir dir;
  std::unique_ptr<ScopedWorkingDir> cwd;
  std::unique_ptr<PackedArchive> fs;
  RecordingLog log;
  RecordingHandler handler;
  RecordingReporter reporter;
  platform::FaultEnv env;
  // env is declared before scanner, so it is already constructed when the scanner takes it.
  UpdateScanner scanner{env, test_support::SystemNetwork()};
};

}  // namespace

TEST_F(RepackingRunTest, StartedRunFillsTheScannerFieldsAndEndsWithTheRepackingDone) {
  // A name left over from before the start; the count of exactly 12 names afterwards shows the
  // start replaced the list rather than appending to it.
  scanner.AppendRepackName("left over");
  StatusPoller poller(scanner);
  ASSERT_TRUE(scanner.StartRepacking(fs.get(), false));
  EXPECT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_REPACK_DONE) << log.Dump();
  poller.Stop();

  const std::vector<std::string> names = scanner.GetRepackNames();
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(scanner.GetProgress().repackIndex, 12);
  // repackIndex ends at 12, one past the last index 11, so the bounded accessor answers an empty
  // name.
  EXPECT_EQ(scanner.GetCurrentRepackName(), "");  // the index is past the last name
  EXPECT_TRUE(log.Has(2, "Repacking Start.")) << log.Dump();
  EXPECT_TRUE(log.Has(2, "\tTotal file count: 12")) << log.Dump();
  EXPECT_TRUE(log.Has(2, "Repacking completed.")) << log.Dump();
  std::lock_guard<std::mutex> lock(handler.mutex);
  // The handler saw exactly one FinishRepacking call, and it carried success.
  EXPECT_EQ(handler.repackFinished, std::vector<bool>{true});
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data.000.new"));
}

TEST_F(RepackingRunTest, CancelBeforeTheFirstEntryFailsWithoutNewFiles) {
  scanner.RaiseCancel();
  // Runs the repacking synchronously on the test thread, with cancel raised before the first
  // entry.
  EXPECT_FALSE(UpdateScanner::DoRepacking(&scanner, fs.get(), false));
  // The state stays STATE_REPACKING: the direct call failed but did not move the state on.
  EXPECT_EQ(scanner.GetProgress().state, UpdateScanner::STATE_REPACKING);
  EXPECT_EQ(scanner.GetProgress().repackIndex, 0);
  // The twelve names are already gathered even though no entry was processed.
  EXPECT_EQ(scanner.GetRepackNameCount(), 12);
  EXPECT_TRUE(log.Has(2, "\tUser Cancel.")) << log.Dump();
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".new") << entry.path();
  }
  // A null archive is refused with false as well.
  EXPECT_FALSE(UpdateScanner::DoRepacking(&scanner, nullptr, false));
}

TEST_F(RepackingRunTest, LinesWithPercentSignsReachTheLogUnchanged) {
  scanner.GetRepackingHost().RepackLog(3, "\tCannot open packing file: 100%d.bin");
  EXPECT_TRUE(log.Has(3, "\tCannot open packing file: 100%d.bin")) << log.Dump();
}

TEST_F(RepackingRunTest, TooLittleFreeSpaceStopsBeforeAnyNewFileWithAMessage) {
  const uint64_t live = fs->GetTotalDataSize();
  ASSERT_GT(live, 0u);
  // One byte short of the live bytes and the margin.
  env.SetFreeSpace(live + kDiskSpaceMargin - 1);
  ASSERT_TRUE(scanner.StartRepacking(fs.get(), false));
  EXPECT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_REPACK_DONE) << log.Dump();

  EXPECT_TRUE(log.Has(2, "Repacking Start.")) << log.Dump();
  EXPECT_TRUE(log.Has(3, "Repacking failed.")) << log.Dump();
  EXPECT_FALSE(log.Has(2, "Repacking completed.")) << log.Dump();
  const std::vector<platform::Status> shown = reporter.Failures();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind(), platform::StatusKind::NoSpace);
  EXPECT_EQ(shown[0].error(), platform::ErrnoError(ENOSPC));
  EXPECT_EQ(shown[0].context(),
            "Not enough free disk space to optimize the packing files: 9 MiB needed, 8 MiB free.");
  // The run stopped before gathering any names.
  EXPECT_EQ(scanner.GetRepackNameCount(), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".new") << entry.path();
  }
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.repackFinished, std::vector<bool>{false});
  }

  // With exactly enough room the same archive repacks.
  handler.repackFinished.clear();
  env.SetFreeSpace(live + kDiskSpaceMargin);
  // The retry runs directly; the failure count staying at 1 shows that a successful run reports
  // nothing.
  EXPECT_TRUE(UpdateScanner::DoRepacking(&scanner, fs.get(), false)) << log.Dump();
  EXPECT_EQ(reporter.Failures().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data.000.new"));
}

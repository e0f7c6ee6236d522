// The download run's opt-in resilience on real sockets: a python http.server mirror behind the
// fault-injecting proxy (faults_proxy.py) that fails the first requests of a file, a first
// mirror on which nothing listens, and a disk reported nearly full through the free-space seam.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "config/settings_tree.h"
#include "patch/disk_space.h"
#include "patch/download_run.h"
#include "patch/update_scanner.h"
#include "platform/message_box.h"
#include "tests/e2e/faults_proxy.h"
#include "tests/e2e/scanner_mirror_fixture.h"
#include "tests/support/process_guards.h"
#include "tests/support/settings_guards.h"
#include "tests/support/wait.h"
#include "tests/support/system_network.h"

using namespace config;
using namespace patch;

using namespace scanner_test;
using test_support::ScopedSetting;

namespace {

class ResilienceTest : public ScannerMirrorTest {
 protected:
  void SetUp() override {
    ScannerMirrorTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_GT(proxy.port(), 0) << proxy.Output();
    ASSERT_GT(dead.port(), 0);
    proxy.Heal();
  }
  void TearDown() override { scanner.Cancel(); }

  // The three resilience settings until the end of the test (the defaults come back then).
  void Configure(int32_t retry, int32_t fallback, int32_t backoffMs) {
    settings.clear();
    settings.push_back(ScopedSetting::Int("download.retry", retry, 0));
    settings.push_back(ScopedSetting::Int("download.mirror_fallback", fallback, 0));
    settings.push_back(ScopedSetting::Int("download.retry_backoff_ms", backoffMs, 1000));
  }

  std::string ProxyHost() const { return "'http'127.0.0.1:" + std::to_string(proxy.port()); }
  std::string DeadHost() const { return "'http'127.0.0.1:" + std::to_string(dead.port()); }

  // A fresh scanner state with `files` (name -> bytes) offered under patch/1/ of each server.
  void Prepare(const std::vector<std::string>& servers,
               const std::vector<std::pair<std::string, std::string>>& files) {
    scanner.Reset();
    log.Clear();
    scanner.SetLoggingHandler(&log);
    scanner.SetDownloadHandler(&handler);
    {
      std::lock_guard<std::mutex> lock(handler.mutex);
      handler.applied.clear();
      handler.begun.clear();
      handler.finished.clear();
    }
    scanner.SetServerList("DEMO", servers);
    for (const auto& [name, bytes] : files) scanner.Step().AddFileEntry(Listed(name, 1, bytes));
  }

  UpdateScanner::ScannerState Run() {
    scanner.StartDownload();
    return WaitUntilIdle(scanner, 60000);
  }

  std::vector<std::string> Applied() {
    std::lock_guard<std::mutex> lock(handler.mutex);
    std::vector<std::string> out;
    for (const auto& a : handler.applied) out.push_back(a.targetName + "=" + Sum(a.data));
    return out;
  }

  int LinesWith(int level, const std::string& text) const {
    int n = 0;
    for (const LogLine& line : log.lines())
      n += line.level == level && line.text.find(text) != std::string::npos;
    return n;
  }

  TempDir work;
  faults_e2e::FaultProxy proxy{"http", mirror.port(), work.path()};
  faults_e2e::DeadPort dead;
  std::vector<ScopedSetting> settings;
};

}  // namespace

TEST_F(ResilienceTest, RetryFetchesAFileAgainUntilTheMirrorHeals) {
  const std::string a = Bytes(50000, 'a');
  const std::string b = Bytes(3000, 'b');
  const std::vector<std::string> applied = {"a.bin=" + Sum(a), "b.bin=" + Sum(b)};
  const struct {
    const char* fault;  // plan fields; the fault strikes the first 2 requests for a.bin
    int32_t retry;
    int32_t backoffMs;
    int32_t error;  // 0: the run completes
    const char* failureLine;
  } cases[] = {
      {"\"fault\":\"drop\"", 0, 1, 5, "a.bin file download failed."},
      {"\"fault\":\"corrupt\"", 1, 1, 8, "a.bin file checksum after failed."},
      {"\"fault\":\"short\"", 1, 1, 9, "a.bin file size after failed."},
      {"\"fault\":\"status\",\"status\":500", 2, 1, 0, "a.bin file download failed.(-4 - 500)"},
      {"\"fault\":\"truncate\"", 2, 1, 0, "a.bin file download failed.(-1"},
      // The back-off really waits: 150 ms, then 300 ms.
      {"\"fault\":\"corrupt\"", 2, 150, 0, "a.bin file checksum after failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " retry " + std::to_string(c.retry));
    Configure(c.retry, 0, c.backoffMs);
    Prepare({ProxyHost() + "/patch"}, {{"a.bin", a}, {"b.bin", b}});
    proxy.SetPlan(std::string("{") + c.fault + ",\"match\":\"a.bin\",\"times\":2}");
    const auto start = std::chrono::steady_clock::now();
    const UpdateScanner::ScannerState end = Run();
    const auto took = std::chrono::steady_clock::now() - start;
    // Every fetch that failed left its line; a retry follows each failure but the last.
    const int failures = std::min(2, c.retry + 1);
    EXPECT_EQ(LinesWith(3, c.failureLine), failures) << log.Dump();
    EXPECT_EQ(LinesWith(2, "a.bin: retry "), std::min(2, c.retry)) << log.Dump();
    if (c.error == 0) {
      EXPECT_EQ(end, UpdateScanner::STATE_COMPLETED) << scanner.GetProgress().error << "\n"
                                                     << log.Dump();
      EXPECT_EQ(Applied(), applied);
      EXPECT_EQ(scanner.GetProgress().downloadedBytes, int32_t(a.size() + b.size()));
      std::lock_guard<std::mutex> lock(handler.mutex);
      EXPECT_EQ(handler.finished, std::vector<bool>{true});
    } else {
      EXPECT_EQ(end, UpdateScanner::STATE_ERROR);
      EXPECT_EQ(scanner.GetProgress().error, c.error);
      EXPECT_TRUE(Applied().empty());
      EXPECT_EQ(scanner.GetProgress().fileIndex, 0);  // a later run resumes at the damaged file
      EXPECT_EQ(scanner.GetProgress().downloadedBytes, 0);
    }
    if (c.backoffMs == 150) {
      EXPECT_GE(took, std::chrono::milliseconds(450));
    }
  }
}

TEST_F(ResilienceTest, FallbackMovesToTheNextListedMirrorForThisAndLaterFiles) {
  const std::string a = Bytes(20000, 'c');
  const std::string b = Bytes(700, 'd');
  const std::vector<std::string> servers = {DeadHost() + "/patch", mirror.HostText() + "/patch"};
  // The run's random choice falls on the dead first mirror.
  uint32_t seed = 1;
  while (ServerCache(test_support::SystemNetwork(), seed).random() % servers.size() != 0) ++seed;
  scanner.context().downloadSeed = seed;

  // Without fallback the dead mirror ends the run with the download error.
  Configure(0, 0, 1);
  Prepare(servers, {{"a.bin", a}, {"b.bin", b}});
  EXPECT_EQ(Run(), UpdateScanner::STATE_ERROR) << log.Dump();
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_DOWNLOAD);
  EXPECT_EQ(LinesWith(3, "[DEMO] a.bin file download failed.(-2"), 1) << log.Dump();
  EXPECT_TRUE(Applied().empty());

  // With it the second mirror moves in at once (no back-off, no retry) and serves b.bin too.
  Configure(0, 1, 60000);
  Prepare(servers, {{"a.bin", a}, {"b.bin", b}});
  EXPECT_EQ(Run(), UpdateScanner::STATE_COMPLETED) << log.Dump();
  EXPECT_EQ(Applied(), (std::vector<std::string>{"a.bin=" + Sum(a), "b.bin=" + Sum(b)}));
  EXPECT_EQ(LinesWith(3, "file download failed."), 1) << log.Dump();
  EXPECT_EQ(
      LinesWith(2, "[DEMO] a.bin: download server " + mirror.HostText() + "/patch takes over."), 1)
      << log.Dump();
  EXPECT_EQ(LinesWith(2, "takes over."), 1) << log.Dump();

  // Every listed mirror dead: each is tried once per round, then the Parts' error.
  Prepare({DeadHost() + "/patch", DeadHost() + "/other"}, {{"a.bin", a}});
  EXPECT_EQ(Run(), UpdateScanner::STATE_ERROR) << log.Dump();
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_DOWNLOAD);
  EXPECT_EQ(LinesWith(3, "a.bin file download failed."), 2) << log.Dump();
}

TEST_F(ResilienceTest, ANearlyFullDiskRefusesTheRunBeforeAnyFile) {
  const std::string a = Bytes(40000, 'e');
  const std::string b = Bytes(9000, 'f');
  Prepare({mirror.HostText() + "/patch"}, {{"a.bin", a}, {"b.bin", b}});
  // A skipped entry puts nothing on disk and does not count.
  PatchFileEntry skipped;
  skipped.appName = "DEMO";
  skipped.fileName = skipped.targetName = "huge.bin";
  skipped.size = skipped.downloadSize = 1 << 30;
  skipped.skip = 1;
  scanner.Step().AddFileEntry(skipped);
  const uint64_t needed = a.size() + b.size() + kDiskSpaceMargin;

  RecordingReporter reporter;
  scanner.context().reporter = &reporter;
  env.SetFreeSpace(needed - 1);
  EXPECT_EQ(Run(), UpdateScanner::STATE_ERROR) << log.Dump();
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_EXTRACT);
  const std::vector<platform::Status> shown = reporter.Failures();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind(), platform::StatusKind::NoSpace);
  EXPECT_EQ(shown[0].error(), platform::ErrnoError(ENOSPC));
  EXPECT_EQ(shown[0].context(),
            "Not enough free disk space to update the game: 9 MiB needed, 8 MiB free.");
  // The run itself has no box to open; the launcher shows what it reports.
  EXPECT_EQ(LinesWith(3, "Not enough free disk space to update the game"), 1) << log.Dump();
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_TRUE(handler.begun.empty());
    EXPECT_TRUE(handler.applied.empty());
    EXPECT_TRUE(handler.finished.empty());
  }
  EXPECT_EQ(scanner.GetProgress().fileIndex, 0);

  // Room for exactly that: the same list completes from where it stood.
  reporter.Clear();
  env.SetFreeSpace(needed);
  EXPECT_EQ(Run(), UpdateScanner::STATE_COMPLETED) << log.Dump();
  EXPECT_EQ(Applied(), (std::vector<std::string>{"a.bin=" + Sum(a), "b.bin=" + Sum(b)}));
  EXPECT_TRUE(reporter.Failures().empty());
}

// With several connections the files fetched ahead wait in their ".part" files beside what is
// installed: the check counts the bound's worth of them (or one file alone when it is larger),
// never more than the rest of the list.
TEST_F(ResilienceTest, ANearlyFullDiskCountsTheFilesFetchedAhead) {
  ScopedSetting connections = ScopedSetting::Int("download.connections", 8, 1);
  ScopedSetting bound = ScopedSetting::Int("download.ahead_bytes", 64 << 10, 64 << 20);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    uint64_t ahead;  // what the files fetched ahead may hold
  };
  const Case cases[] = {
      {"the rest of the list is under the bound", {40000, 9000}, 49000},
      {"the bound caps it", {40000, 9000, 40000}, 64 << 10},
      {"one file larger than the bound", {100000, 9000}, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> files;
    uint64_t installed = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      files.emplace_back("f" + std::to_string(i) + ".bin", Bytes(c.sizes[i], char('k' + i)));
      installed += c.sizes[i];
    }
    Prepare({mirror.HostText() + "/patch"}, files);
    const uint64_t needed = kDiskSpaceMargin + installed + c.ahead;
    env.SetFreeSpace(needed - 1);
    EXPECT_EQ(Run(), UpdateScanner::STATE_ERROR) << log.Dump();
    EXPECT_EQ(LinesWith(3, "Not enough free disk space to update the game"), 1) << log.Dump();
    EXPECT_EQ(scanner.GetProgress().fileIndex, 0);
    env.SetFreeSpace(needed);
    EXPECT_EQ(Run(), UpdateScanner::STATE_COMPLETED) << log.Dump();
    EXPECT_EQ(Applied().size(), c.sizes.size());
  }
}

TEST_F(ResilienceTest, CancelDuringABackOffEndsTheRunAtOnce) {
  Configure(3, 0, int32_t(kMaxRetryDelayMs));
  Prepare({ProxyHost() + "/patch"}, {{"a.bin", Bytes(100, 'g')}});
  proxy.SetPlan("{\"fault\":\"status\",\"status\":503,\"match\":\"a.bin\"}");
  scanner.StartDownload();
  test_support::WaitUntil([&] { return LinesWith(2, "a.bin: retry 1 of 3") != 0; },
                          std::chrono::milliseconds(10000));
  ASSERT_EQ(LinesWith(2, "a.bin: retry 1 of 3 in 8000 ms."), 1) << log.Dump();
  const auto start = std::chrono::steady_clock::now();
  scanner.Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(scanner.GetProgress().state, UpdateScanner::STATE_ERROR);
  EXPECT_EQ(LinesWith(3, "a.bin file download failed.(-4 - 503)"), 1) << log.Dump();
}

// The scanner object: reset, corrupted.txt, the start operations' bookkeeping, cancel and the
// bounded name accessors.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include "patch/update_scanner.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/system_network.h"

using namespace patch;

using namespace scanner_test;

namespace {

// Tests the UpdateScanner object without a real patch server. They cover what Reset clears and
// what it keeps, and the state transitions together with how they treat an earlier failure. They
// also check that a waiter wakes on every kind of state move, that the current-name accessors stay
// within their lists' bounds, and how logging, cancel and destruction behave. The ScannerStartTest
// fixture starts runs against a closed port or a scripted peer, which shows each start's
// bookkeeping (corrupted.txt, options, target fields) and confirms that an exception raised inside
// a run becomes that run's error code.
PatchFileEntry MakeEntry(const std::string& name, int32_t downloadSize) {
  PatchFileEntry e;
  e.appName = "A";
  e.fileName = e.targetName = name;
  e.downloadSize = downloadSize;
  return e;
}

void WriteText(const std::string& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // text is on disk before the next start reads it.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// Every run field is first moved off its default, so each check after Reset proves that Reset
// cleared it.
TEST(ScannerCore, ResetClearsTheRunButKeepsSettingsAndHandlers) {
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  RecordingLog log;
  RecordingHandler handler;
  s.SetLoggingHandler(&log);
  s.SetDownloadHandler(&handler);
  s.Step().AddFileEntry(MakeEntry("a", 5));
  s.SetServerList("A", {"'http'x"});
  s.AppendRepackName("r");
  s.progress().NextFile(1);  // fileIndex 1, downloaded 1
  // Together with the byte from NextFile(1), downloadedBytes becomes 1 + 2 = 3, while
  // currentFileBytes counts only the 2.
  s.progress().AddFileBytes(2);
  s.progress().Fail(UpdateScanner::ERROR_TIMED_OUT);
  s.RaiseCancel();
  s.progress().SetCheckIndex(4);
  s.progress().SetRepackIndex(1);
  s.progress().SetLauncherUpdate(true);
  s.progress().SetContinueQuery();
  s.SetOptions({.continueOnError = true, .maxFailedCount = 900});
  ScanTarget target;
  target.appName = "A";
  s.SetTarget(target);
  {
    const UpdateScanner::Progress before = s.GetProgress();
    ASSERT_EQ(before.downloadedBytes, 3);
    ASSERT_EQ(before.currentFileBytes, 2);
    ASSERT_EQ(before.fileIndex, 1);
    ASSERT_EQ(before.state, UpdateScanner::STATE_ERROR);
    ASSERT_TRUE(before.launcherUpdate && before.continueQuery);
  }
  // These globals are run state as well; Reset puts all three back to -1.
  MainVersion = 4;
  LauncherVersion = 5;
  LocalVersion = 6;

  s.Reset();
  EXPECT_EQ(s.GetFileCount(), 0);
  EXPECT_TRUE(s.GetServerLists().empty());
  EXPECT_EQ(s.GetRepackNameCount(), 0);
  EXPECT_EQ(s.GetProgress().fileIndex, 0);
  EXPECT_EQ(s.GetProgress().error, UpdateScanner::ERROR_NONE);
  EXPECT_EQ(s.GetProgress().state, UpdateScanner::STATE_IDLE);
  EXPECT_FALSE(s.cancelRaised());
  EXPECT_EQ(s.GetProgress().totalBytes, 0);
  EXPECT_EQ(s.GetProgress().downloadedBytes, 0);
  EXPECT_EQ(s.GetProgress().currentFileBytes, 0);
  EXPECT_EQ(s.GetProgress().checkIndex, 0);
  EXPECT_EQ(s.GetProgress().repackIndex, 0);
  EXPECT_FALSE(s.GetProgress().launcherUpdate);
  EXPECT_FALSE(s.GetProgress().continueQuery);
  EXPECT_EQ(MainVersion, -1);
  EXPECT_EQ(LauncherVersion, -1);
  EXPECT_EQ(LocalVersion, -1);
  // Left alone:
  EXPECT_TRUE(s.options().continueOnError);
  EXPECT_EQ(s.options().maxFailedCount, 900);
  EXPECT_EQ(s.target().appName, "A");
  EXPECT_EQ(s.handlers().log, &log);
  EXPECT_EQ(s.handlers().download, &handler);
}

// The transitions: the interface's moves apply only from the state they were decided on; a
// failure recorded first stays; after a failure a run's own moves are refused, a start's are not.
TEST(ScannerCore, TransitionsKeepAFailure) {
  using S = UpdateScanner;
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  s.progress().Begin(S::STATE_QUERY_DONE);
  // Advance applies only from the state named as its first argument; the current state is
  // STATE_QUERY_DONE, so this move is refused and nothing changes.
  EXPECT_FALSE(s.Advance(S::STATE_CHECK_DONE, S::STATE_COMPLETED));
  EXPECT_EQ(s.GetProgress().state, S::STATE_QUERY_DONE);
  EXPECT_TRUE(s.Advance(S::STATE_QUERY_DONE, S::STATE_COMPLETED));
  EXPECT_EQ(s.GetProgress().state, S::STATE_COMPLETED);

  // recorded says whether FailFromOutside writes its error, which happens in every case except an
  // earlier failure. cancels says whether it also raises cancel, which happens only in the
  // querying, checking and downloading states.
  const struct {
    const char* name;
    S::ScannerState state;
    S::ScannerError error;
    bool recorded;
    bool cancels;
  } cases[] = {
      {"idle", S::STATE_IDLE, S::ERROR_NONE, true, false},
      {"querying", S::STATE_QUERYING, S::ERROR_NONE, true, true},
      {"checking", S::STATE_CHECKING, S::ERROR_NONE, true, true},
      {"downloading", S::STATE_DOWNLOADING, S::ERROR_NONE, true, true},
      {"completed", S::STATE_COMPLETED, S::ERROR_NONE, true, false},
      {"failed already", S::STATE_ERROR, S::ERROR_TIMED_OUT, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset between cases, so each case starts from idle with cancel lowered.
    s.Reset();
    if (c.error != S::ERROR_NONE) {
      s.progress().Fail(c.error);  // a failure recorded first
    } else {
      s.progress().Begin(c.state);
    }
    EXPECT_EQ(s.FailFromOutside(S::ERROR_INDEX_SERVER), c.recorded);
    EXPECT_EQ(s.GetProgress().state, S::STATE_ERROR);
    // When the failure is not recorded, the earlier ERROR_TIMED_OUT is what remains.
    EXPECT_EQ(s.GetProgress().error, c.recorded ? S::ERROR_INDEX_SERVER : c.error);
    EXPECT_EQ(s.cancelRaised(), c.cancels);
    // A run still ending moves nowhere.
    EXPECT_FALSE(s.progress().SetRunState(S::STATE_CHECK_DONE));
    EXPECT_EQ(s.GetProgress().state, S::STATE_ERROR);
  }
}

// The faces wait on the state between ticks: every kind of move must wake them, or a finished
// step waits out a whole tick period. A missing wake-up shows as a waiter still blocked long
// after the move (its limit is far beyond the check's deadline).
TEST(ScannerCore, AWaiterWakesOnEveryKindOfStateMove) {
  using S = UpdateScanner;
  // One case per kind of move, each starting from a state from which that move applies.
  const struct {
    const char* name;
    S::ScannerState from;
    std::function<void(UpdateScanner&)> move;
    S::ScannerState to;
  } cases[] = {
      {"begin", S::STATE_IDLE, [](UpdateScanner& s) { s.progress().Begin(S::STATE_QUERYING); },
       S::STATE_QUERYING},
      {"run state", S::STATE_QUERYING,
       [](UpdateScanner& s) { s.progress().SetRunState(S::STATE_QUERY_DONE); },
       S::STATE_QUERY_DONE},
      {"advance", S::STATE_QUERY_DONE,
       [](UpdateScanner& s) { s.Advance(S::STATE_QUERY_DONE, S::STATE_COMPLETED); },
       S::STATE_COMPLETED},
      {"fail", S::STATE_CHECKING, [](UpdateScanner& s) { s.progress().Fail(S::ERROR_CONNECT); },
       S::STATE_ERROR},
      {"outside failure", S::STATE_COMPLETED,
       [](UpdateScanner& s) { s.FailFromOutside(S::ERROR_INDEX_SERVER); }, S::STATE_ERROR},
      {"reset", S::STATE_ERROR, [](UpdateScanner& s) { s.Reset(); }, S::STATE_IDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
    s.progress().Begin(c.from);
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
      // The flag is set just before the call, so the main thread only moves once the waiter is
      // about to block.
      waiting = true;
      return s.WaitForStateChange(c.from, std::chrono::minutes(2));
    });
    while (!waiting) std::this_thread::yield();
    // The 20 ms only makes it likely that the waiter is blocked before the move.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most often blocked by now
    c.move(s);
    // Sixty seconds is well under the waiter's two-minute limit, so a ready future means the
    // waiter was woken rather than timed out.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the waiter did not wake";
    EXPECT_EQ(waiter.get(), c.to);
  }
  // Nothing moves: the waiter comes back at its limit with the state it knew.
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  s.progress().Begin(S::STATE_DOWNLOADING);
  // With a 1 ms limit and no move, the state the caller passed in comes back.
  EXPECT_EQ(s.WaitForStateChange(S::STATE_DOWNLOADING, std::chrono::milliseconds(1)),
            S::STATE_DOWNLOADING);
}

TEST(ScannerCore, CurrentNamesAreEmptyOutsideTheirLists) {
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  s.Step().AddFileEntry(MakeEntry("first", 1));
  s.Step().AddFileEntry(MakeEntry("second", 1));
  s.AppendRepackName("r0");
  const struct {
    int32_t index;
    const char* file;
    const char* repack;
  } cases[] = {{0, "first", "r0"}, {1, "second", ""}, {2, "", ""}, {-1, "", ""}};
  for (const auto& c : cases) {
    s.progress().SetFileIndex(c.index);
    s.progress().SetRepackIndex(c.index);
    s.progress().SetCheckIndex(c.index);
    EXPECT_EQ(s.GetCurrentFileName(), c.file) << c.index;
    EXPECT_EQ(s.GetCurrentRepackName(), c.repack) << c.index;
    EXPECT_EQ(s.GetCurrentCheckName(), "") << c.index;
    // A non-empty expected file name means the entry exists and its download size of 1 comes back;
    // outside the list the size is 0.
    EXPECT_EQ(s.GetFileDownloadSize(c.index), c.file[0] ? 1 : 0) << c.index;
  }
}

TEST(ScannerCore, LogWithoutHandlerIsSilentAndWithHandlerFormatsTypedArguments) {
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  s.Log(3, "lost %d", 1);  // no handler: nothing happens
  RecordingLog log;
  s.SetLoggingHandler(&log);
  // A std::string goes to %s and an unsigned to %u, so the arguments are formatted by their types.
  s.Log(2, "%s(%d) %u %s", std::string("host"), 38361, 7u, "x");
  s.Log(3, "plain");
  EXPECT_TRUE(log.Has(2, "host(38361) 7 x"));
  EXPECT_TRUE(log.Has(3, "plain"));
}

TEST(ScannerCore, CancelWhileNothingIsBusyReturnsAtOnceAndKeepsTheFlag) {
  // Only states in which no run is busy, so Cancel has nothing to wait for.
  for (auto state : {UpdateScanner::STATE_IDLE, UpdateScanner::STATE_QUERY_DONE,
                     UpdateScanner::STATE_COMPLETED, UpdateScanner::STATE_ERROR}) {
    UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
    s.progress().Begin(state);
    s.Cancel();
    EXPECT_TRUE(s.cancelRaised());
    // Cancel raises the flag but leaves the state alone.
    EXPECT_EQ(s.GetProgress().state, state);
  }
}

TEST(ScannerCore, CancelAndTheDestructorWaitForTheRunningWorker) {
  RecordingLog log;
  // The first pass cancels explicitly; the second destroys the scanner while its worker is still
  // waiting for the peer.
  for (const bool destroy : {false, true}) {
    ScriptedPeer peer({ScriptedPeer::Expect("QUERY DEMO_TOOLS 3\n\n"), ScriptedPeer::WaitClose()});
    auto s =
        std::make_unique<UpdateScanner>(platform::Env::Default(), test_support::SystemNetwork());
    s->SetLoggingHandler(&log);
    // The launcher version 3 matches the 3 at the end of the query line the peer expects.
    InstalledLauncherVersion = 3;
    s->StartQueryPatchInfo({"DEMO", "127.0.0.1", "Patcher.exe", peer.port()});
    ASSERT_TRUE(peer.WaitForStep(1));
    // A zero wait answers false while the run still waits for the reply.
    EXPECT_FALSE(s->WaitForRunEnd(std::chrono::milliseconds(0))) << "the run waits for a reply";
    if (destroy) {
      s.reset();  // cancels and joins; the sanitizers see any touch of the freed scanner
    } else {
      s->Cancel();
      // A zero wait already succeeds, so Cancel returned only after the worker ended.
      EXPECT_TRUE(s->WaitForRunEnd(std::chrono::milliseconds(0)));
      EXPECT_EQ(s->GetProgress().state, UpdateScanner::STATE_QUERY_DONE);
    }
    // The peer's last step is WaitClose, so Finished shows that the scanner closed its connection.
    EXPECT_TRUE(peer.Finished()) << peer.failure();
  }
}

TEST(ScannerCore, RaiseVersionOnlyRaises) {
  std::atomic<int32_t> v{-1};
  RaiseVersion(v, 3);
  RaiseVersion(v, 2);
  // 2 is lower than 3, so the value stays 3; the later -7 is ignored the same way.
  EXPECT_EQ(v, 3);
  RaiseVersion(v, -7);
  EXPECT_EQ(v, 3);
}

// Start operations against a port where nothing listens: the run fails to connect, which lets
// the bookkeeping of the start be seen without a server.
class ScannerStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    cwd = std::make_unique<ScopedWorkingDir>(dir.path());
    scanner.SetLoggingHandler(&log);
    scanner.SetDownloadHandler(&handler);
  }
  void TearDown() override {
    // Waits for any run still going, so no worker outlives the temporary folder or the working
    // directory.
    WaitUntilIdle(scanner);
    cwd.reset();
  }

  TempDir dir;
  std::unique_ptr<ScopedWorkingDir> cwd;
  RecordingLog log;
  RecordingHandler handler;
  UpdateScanner scanner{platform::Env::Default(), test_support::SystemNetwork()};
};

TEST_F(ScannerStartTest, CorruptedNamesAreTrimmedKeptAndTheFileDeleted) {
  // Surrounding spaces, tabs and CRs are trimmed and blank lines dropped, while the inner space of
  // "c d.bin" is kept, which gives the three names below.
  WriteText("corrupted.txt", "  data/a.bin  \n\n\t\r\nb.bin\r\n   \nc d.bin");
  InstalledMainVersion = 12;
  InstalledLauncherVersion = 3;
  InstalledLocalVersion = 1;
  scanner.SetOptions({.continueOnError = true});
  const int port = ClosedPort();
  EXPECT_TRUE(scanner.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Patcher.exe", port}));
  // Starting a patch-info query clears continueOnError even though it was just set.
  EXPECT_FALSE(scanner.options().continueOnError);
  // The tools name comes from the executable name: "Patcher.exe" becomes "Patcher_TOOLS.exe".
  EXPECT_EQ(scanner.target().launcherToolsName, "Patcher_TOOLS.exe");
  EXPECT_EQ(scanner.target().serverPort, port);
  EXPECT_EQ(scanner.target().mainVersion, 12);
  EXPECT_EQ(scanner.target().launcherVersion, 3);
  EXPECT_EQ(scanner.target().localVersion, 1);
  EXPECT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_CONNECT);
  EXPECT_FALSE(std::filesystem::exists("corrupted.txt"));
  const std::vector<std::string> first{"data/a.bin", "b.bin", "c d.bin"};
  EXPECT_EQ(scanner.GetCorruptedNames(), first);
  // iLogOn is not 2: a failed connection is not logged.
  EXPECT_TRUE(log.lines().empty()) << log.Dump();

  // The run never asked for them, so a later start adds the new file's names to them.
  WriteText("corrupted.txt", "e.bin\n");
  // The second file's name is appended after the three kept from the first start.
  scanner.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Patcher.exe", port});
  EXPECT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_ERROR);
  std::vector<std::string> both = first;
  both.push_back("e.bin");
  EXPECT_EQ(scanner.GetCorruptedNames(), both);
}

TEST_F(ScannerStartTest, OverlongCorruptedLinesArriveInPieces) {
  const std::string longName(600, 'x');
  WriteText("corrupted.txt", longName + "\n");
  scanner.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Patcher.exe", ClosedPort()});
  WaitUntilIdle(scanner);
  // A 600-byte line comes back as a 511-byte piece followed by the remaining 89 bytes.
  EXPECT_EQ(scanner.GetCorruptedNames(),
            (std::vector<std::string>{longName.substr(0, 511), longName.substr(511)}));
}

TEST_F(ScannerStartTest, CheckingWithoutServerLogsAndFails) {
  scanner.SetOptions({.continueOnError = true});
  const int port = ClosedPort();
  EXPECT_TRUE(scanner.StartChecking({"DEMO", "127.0.0.1", "Patcher.exe", port}));
  EXPECT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_CONNECT);
  // Unlike the query start, starting a check leaves continueOnError set.
  EXPECT_TRUE(scanner.options().continueOnError);  // checking leaves it
  EXPECT_TRUE(log.Has(3, "Cannot Connect to PatchServer: 127.0.0.1(" + std::to_string(port) + ")"))
      << log.Dump();
}

TEST_F(ScannerStartTest, DownloadOfAnEmptyListFinishesIncomplete) {
  scanner.StartDownload();
  EXPECT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_COMPLETED);
  std::lock_guard<std::mutex> lock(handler.mutex);
  // With nothing to download the state reaches STATE_COMPLETED, yet the handler is told the
  // download did not complete.
  EXPECT_EQ(handler.finished, std::vector<bool>{false});
}

// A query stopped by a failure found outside it ends without touching the failure; resuming the
// download afterwards runs it (the stopping flag is spent) instead of ending it at once.
TEST_F(ScannerStartTest, ResumeAfterAnOutsideFailureRuns) {
  // The peer reads the request up to its blank line and then holds the connection open, so the run
  // blocks waiting for a reply.
  ScriptedPeer peer({ScriptedPeer::ReadUntil("\n\n"), ScriptedPeer::WaitClose()});
  scanner.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Patcher.exe", peer.port()});
  ASSERT_TRUE(peer.WaitForStep(1));
  // Returns true: the run was busy, so the outside error is recorded.
  EXPECT_TRUE(scanner.FailFromOutside(UpdateScanner::ERROR_INDEX_SERVER));
  ASSERT_TRUE(scanner.WaitForRunEnd(std::chrono::seconds(20)));
  EXPECT_EQ(scanner.GetProgress().state, UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_INDEX_SERVER);

  scanner.Step().AddFileEntry(MakeEntry("a.bin", 5));
  scanner.StartDownload();
  ASSERT_TRUE(scanner.WaitForRunEnd(std::chrono::seconds(20)));
  // The entry has no download server: the run tried it and failed, it was not cancelled.
  EXPECT_EQ(scanner.GetProgress().state, UpdateScanner::STATE_ERROR) << log.Dump();
  // ERROR_CONNECT rather than an immediate end shows that the download really ran.
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_CONNECT) << log.Dump();
}

// Whatever a run's body or the application's handlers raise (here memory running out) ends the
// run with its error code instead of leaving the worker thread and ending the process.
TEST_F(ScannerStartTest, NoExceptionLeavesAWorker) {
  // The handler throws from the hooks that a download run and a checking run call, and the
  // listener below throws when a query begins.
  struct ThrowingHandler : RecordingHandler {
    void OnFileBegin(const std::string&) override { throw std::bad_alloc(); }
    bool CheckFile(const std::string&, const std::string&, int32_t, bool, std::string&) override {
      throw std::bad_alloc();
    }
  } throwing;
  struct ThrowingListener : PatchInfoListener {
    void OnQueryBegin() override { throw std::bad_alloc(); }
    void OnFileEntry(const std::string&, const std::string&, int32_t, int32_t, const std::string&,
                     int32_t, int32_t) override {}
    void OnQueryEnd() override {}
  } listener;

  const struct {
    const char* name;
    std::function<void(UpdateScanner&, int port)> start;
    UpdateScanner::ScannerError error;
  } cases[] = {
      {"patch-info run",
       [&](UpdateScanner& s, int port) {
         s.SetListener(&listener);
         s.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Patcher.exe", port});
       },
       UpdateScanner::ERROR_DISCONNECTED},
      {"checking run",
       [](UpdateScanner& s, int port) {
         s.StartChecking({"DEMO", "127.0.0.1", "Patcher.exe", port});
       },
       UpdateScanner::ERROR_DISCONNECTED},
      {"download run",
       [](UpdateScanner& s, int) {
         s.SetServerList("A", {"'http'127.0.0.1:9/patch"});
         s.Step().AddFileEntry(MakeEntry("a.bin", 1));
         s.StartDownload();
       },
       UpdateScanner::ERROR_DOWNLOAD},
  };
  for (const auto& c : cases) {
    RecordingLog caseLog;
    UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
    s.SetLoggingHandler(&caseLog);
    s.SetDownloadHandler(&throwing);
    InstalledLocalVersion = 1;
    // The second length field equals the 13 bytes of "a:00000001:1\n" that follow it, and the 1 in
    // the expected line matches InstalledLocalVersion.
    ScriptedPeer peer({ScriptedPeer::Expect("check_list DEMO_LOCAL 1\n"),
                       ScriptedPeer::Send(Le32(1) + Le32(13) + "a:00000001:1\n"),
                       ScriptedPeer::WaitClose()});
    c.start(s, peer.port());
    EXPECT_EQ(WaitUntilIdle(s), UpdateScanner::STATE_ERROR) << c.name;
    EXPECT_EQ(s.GetProgress().error, c.error) << c.name;
    // The run logs the exception's type at level 3 before ending with the case's error code.
    EXPECT_TRUE(caseLog.Has(3, "Run stopped: std::bad_alloc")) << c.name << "\n" << caseLog.Dump();
  }
}

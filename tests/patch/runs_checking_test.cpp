// The checking run against a scripted patch server: comparison once per name, the launcher's
// tools name, recovery entries, the failed-file limit, another version, cancel.
#include <gtest/gtest.h>

#include "patch/update_scanner.h"
#include "storage/compressed_block.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/system_network.h"

using namespace patch;

using namespace scanner_test;
using Peer = ScriptedPeer;

namespace {

// Builds a check-list reply: the version, then the chunk length, then the chunk. The length is
// taken after optional compression, so a compressed reply announces its packed size. For example,
// CheckList(1, "a:00000001:1\n") gives Le32(1) + Le32(13) followed by the 13-byte line.
std::string CheckList(int32_t version, const std::string& lines, bool compressed = false) {
  const std::string chunk = compressed ? storage::CompressBlock(lines) : lines;
  return Le32(version) + Le32(int32_t(chunk.size())) + chunk;
}

// The installed versions set in SetUp are the numbers the scanner puts into its check-list
// requests: 1 for DEMO_LOCAL, 3 for DEMO_TOOLS and 12 for DEMO. The scripted peer expects exactly
// those lines.
class CheckingRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstalledMainVersion = 12;
    InstalledLauncherVersion = 3;
    InstalledLocalVersion = 1;
    // Both handlers are installed before any run starts, so every log line and comparison of the
    // run reaches the fixture's recorders.
    scanner.SetLoggingHandler(&log);
    scanner.SetDownloadHandler(&handler);
  }
  // Starts a checking run for DEMO against the scripted peer's local port, with Patcher.exe as the
  // launcher's file name.
  void Start(ScriptedPeer& peer) {
    scanner.StartChecking({"DEMO", "127.0.0.1", "Patcher.exe", peer.port()});
  }

  RecordingLog log;
  RecordingHandler handler;
  UpdateScanner scanner{platform::Env::Default(), test_support::SystemNetwork()};
};

// The scripted order of these three requests is local, tools, then main.
const std::string kLocalList = "check_list DEMO_LOCAL 1\n";
const std::string kToolsList = "check_list DEMO_TOOLS 3\n";
const std::string kMainList = "check_list DEMO 12\n";

}  // namespace

// shared.bin appears in both the local and the main list but is compared only once. The tools
// entry PATCHER_TOOLS.EXE is compared and asked for under the launcher name Patcher.exe. The main
// list arrives compressed, and its four-field main.bin line is still compared. Each failed file is
// asked for with one file_info request under its own form.
TEST_F(CheckingRunTest, ComparesEachNameOnceAndAsksForTheFailedOnes) {
  handler.failingChecks = {"loc.bin", "Patcher.exe", "main.bin"};
  Peer peer({
      Peer::Expect(kLocalList),
      Peer::Send(CheckList(1, "loc.bin:00000001:1\n  shared.bin:00000002:2  \nonly:two\n")),
      Peer::Expect("file_info DEMO_LOCAL loc.bin:\n"),
      Peer::Send("loc.bin:1:1:00000001:4:00000009:/\n\n"),
      Peer::Expect(kToolsList),
      Peer::Send(CheckList(3, "PATCHER_TOOLS.EXE:00000003:3\n")),
      Peer::Expect("file_info DEMO_TOOLS Patcher.exe:\n"),
      // The launcher of the installed version is dropped instead of repaired.
      Peer::Send("Patcher.exe:3:1:00000003:6:00000009:/\n\n"),
      Peer::Expect(kMainList),
      Peer::Send(CheckList(12, "shared.bin:00000002:2\nmain.bin:00000004:4:extra\n", true)),
      Peer::Expect("file_info DEMO main.bin:\n"),
      Peer::Send("main.bin:12:4:00000004:5:00000009:/\n\n"),
      Peer::WaitClose(),
  });
  {
    // The poller lives only for the run; its block closes before any result is read.
    StatusPoller poller(scanner);
    Start(peer);
    EXPECT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_CHECK_DONE) << log.Dump();
  }
  EXPECT_TRUE(peer.Finished()) << peer.failure();
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_NONE);
  {
    // checked is read under the handler's own mutex, the same one the test takes for every read of
    // it.
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.checked,
              (std::vector<std::string>{"loc.bin|00000001|1|0", "shared.bin|00000002|2|0",
                                        "Patcher.exe|00000003|3|0", "main.bin|00000004|4|0"}));
  }
  // shared.bin met again in the main list is only logged, not compared again.
  EXPECT_TRUE(log.Has(2, "\t[Already Checked] shared.bin")) << log.Dump();
  // The extra fourth field on main.bin's line does not stop the comparison; the failure is logged
  // with the checksum and size from the list.
  EXPECT_TRUE(log.Has(3, "\t[Check FAILED] found main.bin: main.bin(main.bin) -> 00000004, 4)"))
      << log.Dump();
  // The count covers all three lines, including the two-field line that is never compared.
  EXPECT_TRUE(log.Has(2, "Query Checking List. AppName: DEMO_LOCAL, Count: 3"));
  EXPECT_TRUE(log.Has(2, "Recovery File Info. AppName: DEMO"));
  // Two-field lines are skipped but counted.
  EXPECT_EQ(scanner.GetProgress().checkIndex, 2);

  // Entries are flattened into strings so the whole list is checked in one assertion. Patcher.exe
  // is absent, and only loc.bin carries the local flag.
  std::vector<std::string> entries;
  for (const PatchFileEntry& e : scanner.GetFileList()) {
    entries.push_back(e.appName + ":" + e.fileName + ":local " + std::to_string(e.local) +
                      ":recovery " + std::to_string(e.recovery));
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"DEMO_LOCAL:loc.bin:local 1:recovery 1",
                                               "DEMO:main.bin:local 0:recovery 1"}));
}

// The local reply carries version 2 although 1 was asked, and the tools reply announces a chunk
// size of -4. Each form is logged and skipped without error, and the run goes on. Only the main
// form's m is compared. It passes, so no file_info request follows.
TEST_F(CheckingRunTest, AnotherVersionOrBadChunkLeavesTheFormUnchecked) {
  Peer peer({Peer::Expect(kLocalList), Peer::Send(CheckList(2, "loc.bin:00000001:1\n")),
             Peer::Expect(kToolsList), Peer::Send(Le32(3) + Le32(-4)), Peer::Expect(kMainList),
             Peer::Send(CheckList(12, "m:00000001:1\n")), Peer::WaitClose()});
  Start(peer);
  EXPECT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_CHECK_DONE) << log.Dump();
  EXPECT_TRUE(peer.Finished()) << peer.failure();
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_NONE);
  std::lock_guard<std::mutex> lock(handler.mutex);
  EXPECT_EQ(handler.checked, std::vector<std::string>{"m|00000001|1|0"});
  EXPECT_TRUE(log.Has(3, "Check AppVersion failed. Request: 1, Receive: 2"));
  EXPECT_TRUE(log.Has(3, "Check Chunk Size failed. ChunkSize: -4"));
}

// Uses a limit of two failures. Three failing lines end the run with a disconnected error before
// any file_info request. Two failing lines are asked for together as "a:b:", and the run reaches
// the other forms. Each pass uses a fresh scanner but shares the fixture's log and handler.
TEST_F(CheckingRunTest, FailedFileLimit) {
  for (int failing : {3, 2}) {
    UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
    s.SetLoggingHandler(&log);
    s.SetDownloadHandler(&handler);
    s.SetOptions({.maxFailedCount = 2});
    handler.failingChecks = {"a", "b", "c"};
    std::string lines;
    // Builds failing lines such as "a:00000001:1\n" and "b:00000001:1\n"; every name is in
    // handler.failingChecks.
    for (int i = 0; i < failing; ++i) lines += std::string(1, char('a' + i)) + ":00000001:1\n";
    std::vector<Peer::Step> script{Peer::Expect(kLocalList), Peer::Send(CheckList(1, lines))};
    if (failing == 2) {
      script.push_back(Peer::Expect("file_info DEMO_LOCAL a:b:\n"));
      // An empty file_info reply is accepted and adds no entry.
      script.push_back(Peer::Send("\n\n"));
      script.push_back(Peer::Expect(kToolsList));
      // A list holding only an empty line compares nothing.
      script.push_back(Peer::Send(CheckList(3, "\n")));
      script.push_back(Peer::Expect(kMainList));
      script.push_back(Peer::Send(CheckList(12, "\n")));
    }
    script.push_back(Peer::WaitClose());
    Peer peer(script);
    s.StartChecking({"DEMO", "127.0.0.1", "Patcher.exe", peer.port()});
    const auto end = WaitUntilIdle(s);
    EXPECT_TRUE(peer.Finished()) << peer.failure();
    if (failing == 3) {
      EXPECT_EQ(end, UpdateScanner::STATE_ERROR);
      EXPECT_EQ(s.GetProgress().error, UpdateScanner::ERROR_DISCONNECTED);
      EXPECT_TRUE(log.Has(3, "Too many failed file. Count: 3"));
      // Nothing is requested after the local list once the limit is passed.
      EXPECT_EQ(peer.received(), kLocalList);
    } else {
      EXPECT_EQ(end, UpdateScanner::STATE_CHECK_DONE);
      EXPECT_EQ(peer.received(),
                kLocalList + "file_info DEMO_LOCAL a:b:\n" + kToolsList + kMainList);
    }
  }
}

// The first comparison raises cancel and reports a failure. Line b is never compared, the failure
// of a is not kept as a file entry, and the run still ends as finished checking.
TEST_F(CheckingRunTest, CancelDuringTheComparisonDropsItsFailures) {
  struct CancellingHandler : RecordingHandler {
    bool CheckFile(const std::string& name, const std::string& checksum, int32_t size,
                   bool packedOnly, std::string& result) override {
      RecordingHandler::CheckFile(name, checksum, size, packedOnly, result);
      // Cancel is raised from inside the comparison callback, while the scanner is still walking
      // the local list.
      scanner->RaiseCancel();
      return false;
    }
    UpdateScanner* scanner = nullptr;
  } cancelling;
  cancelling.scanner = &scanner;
  // Replaces the fixture's handler for this test only; the scanner holds a pointer to cancelling
  // for the whole run.
  scanner.SetDownloadHandler(&cancelling);
  Peer peer({Peer::Expect(kLocalList), Peer::Send(CheckList(1, "a:00000001:1\nb:00000001:1\n")),
             Peer::WaitClose()});
  Start(peer);
  EXPECT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_CHECK_DONE);
  peer.Finished();
  EXPECT_EQ(scanner.GetFileCount(), 0);
  // No file-info request; the later check-list requests did not wait for answers.
  EXPECT_EQ(peer.received(), kLocalList + kToolsList + kMainList);
  std::lock_guard<std::mutex> lock(cancelling.mutex);
  EXPECT_EQ(cancelling.checked.size(), 1u);
}

// The local list is empty and accepted. The tools reply stops after its version field and the peer
// closes, which ends the run in the error state as disconnected.
TEST_F(CheckingRunTest, DropDuringACheckListEndsTheRun) {
  Peer peer({Peer::Expect(kLocalList), Peer::Send(CheckList(1, "")), Peer::Expect(kToolsList),
             Peer::Send(Le32(3)), Peer::Close()});
  Start(peer);
  EXPECT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_DISCONNECTED);
  peer.Finished();
}

// A check list beyond any installation (the 261 KB block that unpacks to 256 MiB of "a\n", or
// more lines than the bound) ends the run with error 3 before it is unpacked or split; nothing
// else is asked and nothing compared.
TEST_F(CheckingRunTest, OversizedCheckListEndsTheRunAsDisconnectedBeforeUnpacking) {
  // Each case is a raw chunk sent after version 1 with its own byte length, exactly as the run
  // would receive it.
  const struct {
    const char* name;
    std::string chunk;
  } cases[] = {
      {"block announcing 256 MiB", RepeatedBlock("a\n", 128u * 1024 * 1024)},
      {"block of one line more than the bound", RepeatedBlock("a:00000061:1\n", kMaxListLines + 1)},
  };
  // A fresh log per case keeps each Has check from matching a message left by the other case.
  for (const auto& c : cases) {
    RecordingLog caseLog;
    UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
    s.SetLoggingHandler(&caseLog);
    s.SetDownloadHandler(&handler);
    Peer peer({Peer::Expect(kLocalList),
               Peer::Send(Le32(1) + Le32(int32_t(c.chunk.size())) + c.chunk), Peer::WaitClose()});
    s.StartChecking({"DEMO", "127.0.0.1", "Patcher.exe", peer.port()});
    EXPECT_EQ(WaitUntilIdle(s), UpdateScanner::STATE_ERROR) << c.name << "\n" << caseLog.Dump();
    EXPECT_EQ(s.GetProgress().error, UpdateScanner::ERROR_DISCONNECTED) << c.name;
    // The logged chunk size is the byte length as sent, not the size the block would unpack to.
    EXPECT_TRUE(
        caseLog.Has(3, "Check list too large. ChunkSize: " + std::to_string(c.chunk.size())))
        << c.name << "\n"
        << caseLog.Dump();
    // A line count of zero shows the chunk was never split into lines.
    EXPECT_EQ(s.GetCheckLineCount(), 0) << c.name;
    EXPECT_TRUE(peer.Finished()) << c.name << ": " << peer.failure();
    EXPECT_EQ(peer.received(), kLocalList) << c.name;
  }
  // The handler is shared by both cases, so an empty checked list proves neither case compared
  // anything.
  std::lock_guard<std::mutex> lock(handler.mutex);
  EXPECT_TRUE(handler.checked.empty());
}

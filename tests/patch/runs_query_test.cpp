// The patch-info run against a scripted patch server: the worked DEMO exchange, the launcher
// short cut, corrupted names, failures of the server.
#include <gtest/gtest.h>

#include <fstream>

#include "config/settings_tree.h"
#include "patch/update_scanner.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/settings_guards.h"
#include "tests/support/system_network.h"

using namespace config;
using namespace patch;

using namespace scanner_test;
using Peer = ScriptedPeer;

namespace {

// Counts the three listener callbacks so each test can check how often a query began, produced an
// entry and ended. Entry details are ignored.
struct CountingListener : PatchInfoListener {
  void OnQueryBegin() override { ++begins; }
  void OnFileEntry(const std::string&, const std::string&, int32_t, int32_t, const std::string&,
                   int32_t, int32_t) override {
    ++entries;
  }
  void OnQueryEnd() override { ++ends; }
  std::atomic<int> begins{0}, entries{0}, ends{0};
};

// Each test runs with a temporary directory as its working directory, so corrupted.txt written by
// a test is read from there and disappears with it.
class QueryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test before the working directory would be changed to an empty path.
    ASSERT_FALSE(dir.path().empty());
    cwd = std::make_unique<ScopedWorkingDir>(dir.path());
    InstalledMainVersion = 12;
    InstalledLauncherVersion = 3;
    InstalledLocalVersion = 1;
  }
  // Installs the shared log and listener, then starts a patch-info query for DEMO against the
  // peer's port.
  void Start(UpdateScanner& s, ScriptedPeer& peer) {
    s.SetLoggingHandler(&log);
    s.SetListener(&listener);
    s.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Patcher.exe", peer.port()});
  }

  TempDir dir;
  std::unique_ptr<ScopedWorkingDir> cwd;
  RecordingLog log;
  CountingListener listener;
};

// Each query ends with an empty line. The scripted order is tools, main, then local.
const std::string kToolsQuery = "QUERY DEMO_TOOLS 3\n\n";
const std::string kMainQuery = "QUERY DEMO 12\n\n";
const std::string kLocalQuery = "QUERY DEMO_LOCAL 1\n\n";

}  // namespace

// The tools reply gives a version and one server. The main reply gives two servers, one
// seven-field file line and a "continue ..." line. The empty local reply adds nothing, and no
// server list is stored for DEMO_LOCAL.
TEST_F(QueryRunTest, WorkedExchange) {
  Peer peer({Peer::Expect(kToolsQuery),
             Peer::Send("VERSION : 3\nSERVER_LIST : 'http'mirror1/patch\n\n"),
             Peer::Expect(kMainQuery),
             Peer::Send("SERVER_LIST : 'http'mirror1/patch:'ftp'mirror2/patch\n"
                        "data/a.bin:13:512:00001F3C:300:0000B2E1:/13/\ncontinue ...\n\n"),
             Peer::Expect(kLocalQuery), Peer::Send("\n\n"), Peer::WaitClose()});
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  {
    StatusPoller poller(s);
    Start(s, peer);
    EXPECT_EQ(WaitUntilIdle(s), UpdateScanner::STATE_QUERY_DONE) << log.Dump();
  }
  EXPECT_TRUE(peer.Finished()) << peer.failure();
  EXPECT_EQ(s.GetProgress().error, UpdateScanner::ERROR_NONE);
  // The SERVER_LIST value is split on ':' into separate servers; the quoted scheme stays part of
  // each server text.
  EXPECT_EQ(s.GetServerLists(), (std::map<std::string, std::vector<std::string>>{
                                    {"DEMO_TOOLS", {"'http'mirror1/patch"}},
                                    {"DEMO", {"'http'mirror1/patch", "'ftp'mirror2/patch"}}}));
  ASSERT_EQ(s.GetFileCount(), 1);
  // The seven fields map in order to file name, version, size, checksum, download size, download
  // checksum and URL path.
  const PatchFileEntry e = s.GetFileList()[0];
  EXPECT_EQ(e.appName, "DEMO");
  EXPECT_EQ(e.fileName, "data/a.bin");
  EXPECT_EQ(e.version, 13);
  EXPECT_EQ(e.size, 512);
  EXPECT_EQ(e.checksum, "00001F3C");
  EXPECT_EQ(e.downloadSize, 300);
  EXPECT_EQ(e.downloadChecksum, "0000B2E1");
  EXPECT_EQ(e.urlPath, "/13/");
  // The "continue ..." line in the main reply sets this flag.
  EXPECT_TRUE(s.GetProgress().continueQuery);
  EXPECT_FALSE(s.GetProgress().launcherUpdate);
  // The total counts the download size, 300, not the file size, 512.
  EXPECT_EQ(s.GetProgress().totalBytes, 300);
  EXPECT_EQ(listener.begins, 1);
  EXPECT_EQ(listener.entries, 1);
  EXPECT_EQ(listener.ends, 1);
  EXPECT_TRUE(log.Has(2, "Query Patch Info. AppName: DEMO_LOCAL")) << log.Dump();
}

// The tools reply names Patcher_TOOLS.exe at version 4, above the installed 3. The run stops after
// the tools form and flags a launcher update. Lines listed after the launcher, such as later.dll,
// are not kept.
TEST_F(QueryRunTest, NewerLauncherInToolsReplySkipsTheOtherForms) {
  Peer peer(
      {Peer::Expect(kToolsQuery),
       Peer::Send(
           "SERVER_LIST : 'http'm\ntools.dll:4:1:00000001:7:00000001:/\n"
           "Patcher_TOOLS.exe:4:1:00000001:5:00000001:/\nlater.dll:4:1:00000001:9:00000001:/\n\n"),
       Peer::WaitClose()});
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  Start(s, peer);
  EXPECT_EQ(WaitUntilIdle(s), UpdateScanner::STATE_QUERY_DONE);
  peer.Finished();
  EXPECT_EQ(peer.received(), kToolsQuery);  // neither DEMO nor DEMO_LOCAL asked
  std::vector<std::string> targets;
  for (const PatchFileEntry& e : s.GetFileList()) targets.push_back(e.targetName);
  // The launcher entry is targeted at Patcher.exe, the name passed at start.
  EXPECT_EQ(targets, (std::vector<std::string>{"tools.dll", "Patcher.exe"}));
  EXPECT_TRUE(s.GetProgress().launcherUpdate);
}

// corrupted.txt lists x.bin and " y.bin ". The surrounding spaces are trimmed, and both names are
// asked for under the base form DEMO only after all three queries. The reply's entry is added and
// the stored names are cleared.
TEST_F(QueryRunTest, CorruptedNamesAreAskedForUnderTheBaseName) {
  std::ofstream("corrupted.txt") << "x.bin\n y.bin \n";
  Peer peer({Peer::Expect(kToolsQuery), Peer::Send("\n\n"), Peer::Expect(kMainQuery),
             Peer::Send("SERVER_LIST : 'http'm\n\n"), Peer::Expect(kLocalQuery), Peer::Send("\n\n"),
             Peer::Expect("file_info DEMO x.bin:y.bin:\n"),
             Peer::Send("x.bin:12:1:00000001:3:00000001:/\n\n"), Peer::WaitClose()});
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  Start(s, peer);
  EXPECT_EQ(WaitUntilIdle(s), UpdateScanner::STATE_QUERY_DONE) << log.Dump();
  EXPECT_TRUE(peer.Finished()) << peer.failure();
  EXPECT_TRUE(s.GetCorruptedNames().empty());
  ASSERT_EQ(s.GetFileCount(), 1);
  EXPECT_EQ(s.GetFileList()[0].fileName, "x.bin");
  EXPECT_TRUE(log.Has(2, "Corrupted Patch Info. AppName: DEMO"));
}

// With 501 names the run fails as disconnected before any file_info request and keeps the names.
// With 500 names the single request lists all of them and the query finishes.
TEST_F(QueryRunTest, TooManyCorruptedNamesStopBeforeTheFileInfoRequest) {
  for (int count : {501, 500}) {
    {
      // The inner block closes the stream, so the file is complete on disk before the run reads
      // it.
      std::ofstream out("corrupted.txt");
      for (int i = 0; i < count; ++i) out << "f" << i << "\n";
    }
    // The expected request lists every name with a trailing ':', e.g. "file_info DEMO f0:f1:\n"
    // for two names.
    std::string fileInfo = "file_info DEMO ";
    for (int i = 0; i < count; ++i) fileInfo += "f" + std::to_string(i) + ":";
    fileInfo += "\n";
    std::vector<Peer::Step> script{Peer::Expect(kToolsQuery), Peer::Send("\n\n"),
                                   Peer::Expect(kMainQuery),  Peer::Send("\n\n"),
                                   Peer::Expect(kLocalQuery), Peer::Send("\n\n")};
    if (count == 500) {
      script.push_back(Peer::Expect(fileInfo));
      script.push_back(Peer::Send("\n\n"));
    }
    script.push_back(Peer::WaitClose());
    Peer peer(script);
    UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
    Start(s, peer);
    const auto end = WaitUntilIdle(s);
    EXPECT_TRUE(peer.Finished()) << count << ": " << peer.failure();
    if (count == 501) {
      EXPECT_EQ(end, UpdateScanner::STATE_ERROR);
      EXPECT_EQ(s.GetProgress().error, UpdateScanner::ERROR_DISCONNECTED);
      EXPECT_TRUE(log.Has(3, "Too many corrupted file. Count: 501"));
      EXPECT_EQ(s.GetCorruptedNames().size(), 501u);  // kept for a later run
      EXPECT_EQ(peer.received(), kToolsQuery + kMainQuery + kLocalQuery);
    } else {
      EXPECT_EQ(end, UpdateScanner::STATE_QUERY_DONE);
      EXPECT_TRUE(s.GetCorruptedNames().empty());
    }
  }
}

// A silent server ends the run as timed out after the tools query. A drop after the first reply
// ends it as disconnected after the main query. In neither case is the listener told that the
// query ended.
TEST_F(QueryRunTest, ServerFailures) {
  const struct {
    const char* name;
    std::vector<Peer::Step> script;
    UpdateScanner::ScannerError error;
    std::string received;
  } cases[] = {
      {"silent server",
       {Peer::Expect(kToolsQuery), Peer::WaitClose()},
       UpdateScanner::ERROR_TIMED_OUT,
       kToolsQuery},
      {"drop after the first reply",
       {Peer::Expect(kToolsQuery), Peer::Send("\n\n"), Peer::Expect(kMainQuery), Peer::Close()},
       UpdateScanner::ERROR_DISCONNECTED,
       kToolsQuery + kMainQuery},
  };
  for (const auto& c : cases) {
    Peer peer(c.script);
    UpdateScanner s(platform::Env::Default(), test_support::SystemNetwork(), 250);
    StatusPoller poller(s);
    Start(s, peer);
    EXPECT_EQ(WaitUntilIdle(s), UpdateScanner::STATE_ERROR) << c.name;
    EXPECT_EQ(s.GetProgress().error, c.error) << c.name;
    peer.Finished();
    EXPECT_EQ(peer.received(), c.received) << c.name;
    // The listener is the fixture's, shared by both cases, so zero after both shows neither
    // failure reached the end callback.
    EXPECT_EQ(listener.ends, 0) << c.name;
  }
}

// Three empty replies still finish the query, with no entries and no bytes to download.
TEST_F(QueryRunTest, EmptyRepliesEndWithAnEmptyList) {
  Peer peer({Peer::Expect(kToolsQuery), Peer::Send("\n\n"), Peer::Expect(kMainQuery),
             Peer::Send("\n\n"), Peer::Expect(kLocalQuery), Peer::Send("\n\n"), Peer::WaitClose()});
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  Start(s, peer);
  EXPECT_EQ(WaitUntilIdle(s), UpdateScanner::STATE_QUERY_DONE);
  EXPECT_TRUE(peer.Finished()) << peer.failure();
  EXPECT_EQ(s.GetFileCount(), 0);
  EXPECT_EQ(s.GetProgress().totalBytes, 0);
}

// Cancelling while the first reply is awaited ends the run as a finished query with no error. The
// later queries are still written.
TEST_F(QueryRunTest, CancelEndsTheRunAsAFinishedQueryWithoutAnError) {
  Peer peer({Peer::Expect(kToolsQuery), Peer::WaitClose()});
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  Start(s, peer);
  ASSERT_TRUE(peer.WaitForStep(1));  // the first request has arrived: the run waits for a reply
  s.Cancel();                        // returns once the run has left the busy state
  EXPECT_EQ(s.GetProgress().state, UpdateScanner::STATE_QUERY_DONE);
  EXPECT_EQ(s.GetProgress().error, UpdateScanner::ERROR_NONE);
  peer.Finished();
  // Every later request was still written but none waited for a reply.
  EXPECT_GE(log.Count("\tUser Cancel."), 3) << log.Dump();
}

// Sets iLogOn to 2 for this test's scope. The connect failure to a port with nothing listening is
// then logged with the host and port.
TEST_F(QueryRunTest, FailedConnectIsLoggedOnlyWithILogOnTwo) {
  const auto logLevel = test_support::ScopedSetting::Int("iLogOn", 2);
  UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
  s.SetLoggingHandler(&log);
  // ClosedPort supplies the port, so the connection attempt fails and the run ends with a connect
  // error.
  const int port = ClosedPort();
  s.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Patcher.exe", port});
  EXPECT_EQ(WaitUntilIdle(s), UpdateScanner::STATE_ERROR);
  EXPECT_EQ(s.GetProgress().error, UpdateScanner::ERROR_CONNECT);
  EXPECT_TRUE(log.Has(3, "Cannot Connect to PatchServer: 127.0.0.1(" + std::to_string(port) + ")"))
      << log.Dump();
}

// One whole update pass: the worked DEMO exchange with a scripted patch server, then the
// download run against a real HTTP mirror, which must be asked for /patch/13/data/a.bin.
#include <gtest/gtest.h>

#include "patch/update_scanner.h"
#include "tests/e2e/scanner_http_mirror.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/system_network.h"

using namespace patch;

using namespace scanner_test;
using Peer = ScriptedPeer;

TEST(ScannerExchange, QueryThenDownloadFetchesTheAnnouncedPath) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ScopedWorkingDir cwd(dir.path());
  std::filesystem::create_directory("www");
  HttpMirror mirror(dir.path() + "/www");
  ASSERT_GT(mirror.port(), 0);

  std::string content(300, '\0');
  uint32_t sum = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 13 + 5);
    sum += static_cast<unsigned char>(content[i]);
  }
  char checksum[9];
  std::snprintf(checksum, sizeof checksum, "%08X", sum);
  mirror.Put("patch/13/data/a.bin", content);

  // The server list names the mirror with its port; the colon is escaped twice because the
  // reply is split into lines and then into items.
  const std::string mirrorItem = "'http'127.0.0.1\\\\:" + std::to_string(mirror.port()) + "/patch";
  Peer peer({Peer::Expect("QUERY DEMO_TOOLS 3\n\n"),
             Peer::Send("VERSION : 3\nSERVER_LIST : " + mirrorItem + "\n\n"),
             Peer::Expect("QUERY DEMO 12\n\n"),
             Peer::Send("SERVER_LIST : " + mirrorItem + "\ndata/a.bin:13:512:00001F3C:300:" +
                        std::string(checksum) + ":/13/\ncontinue ...\n\n"),
             Peer::Expect("QUERY DEMO_LOCAL 1\n\n"), Peer::Send("\n\n"), Peer::WaitClose()});

  InstalledMainVersion = 12;
  InstalledLauncherVersion = 3;
  InstalledLocalVersion = 1;
  RecordingLog log;
  RecordingHandler handler;
  UpdateScanner scanner{platform::Env::Default(), test_support::SystemNetwork()};
  scanner.SetLoggingHandler(&log);
  scanner.SetDownloadHandler(&handler);
  StatusPoller poller(scanner);

  scanner.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Patcher.exe", peer.port()});
  ASSERT_EQ(WaitUntilIdle(scanner), UpdateScanner::STATE_QUERY_DONE) << log.Dump();
  EXPECT_TRUE(peer.Finished()) << peer.failure();
  EXPECT_EQ(
      scanner.GetServerList("DEMO"),
      std::vector<std::string>{"'http'127.0.0.1:" + std::to_string(mirror.port()) + "/patch"});

  // What the status display does on the next tick with a non-empty list.
  scanner.StartDownload();
  ASSERT_EQ(WaitUntilIdle(scanner, 60000), UpdateScanner::STATE_COMPLETED) << log.Dump();
  poller.Stop();
  EXPECT_GT(poller.polls(), 0);
  EXPECT_EQ(poller.torn(), 0);
  std::lock_guard<std::mutex> lock(handler.mutex);
  ASSERT_EQ(handler.applied.size(), 1u);
  EXPECT_EQ(handler.applied[0].targetName, "data/a.bin");
  EXPECT_EQ(handler.applied[0].data, content);
  EXPECT_EQ(handler.applied[0].checksum, "00001F3C");
  EXPECT_EQ(handler.applied[0].size, 512);
  EXPECT_EQ(handler.finished, std::vector<bool>{true});
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, 300);
  EXPECT_TRUE(scanner.GetProgress().continueQuery);
}

// The download run's choice of servers: splitting a server text, one record per form, shared
// transfer objects per host text.
#include <gtest/gtest.h>

#include "patch/download_run.h"
#include "tests/support/system_network.h"

#include <set>

using namespace patch;

TEST(DownloadServers, SplitServerText) {
  const struct {
    const char* text;
    const char* host;
    const char* base;
  } cases[] = {
      {"'http'mirror1/patch", "'http'mirror1", "/patch"},
      {"'http'mirror1/patch/", "'http'mirror1", "/patch"},
      {"'http'mirror1/a/b//", "'http'mirror1", "/a/b/"},
      {"'ftp'mirror2", "'ftp'mirror2", ""},
      {"'http'mirror1/", "'http'mirror1", ""},
      {"mirror3:8080/p", "mirror3:8080", "/p"},
  };
  for (const auto& c : cases) {
    std::string host = "stale", base = "stale";
    SplitServerText(c.text, host, base);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(base, c.base) << c.text;
  }
}

TEST(DownloadServers, FormsSharingAHostShareOneTransfer) {
  ServerCache cache(test_support::SystemNetwork(), 1);
  ServerRecord* main = GetServerRecord("A", {"'http'127.0.0.1/p"}, cache);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->host, "'http'127.0.0.1");
  EXPECT_EQ(main->basePath, "/p");

  // The second listed server's host already has a transfer: no random draw, that one is used
  // with this server's own base path.
  ServerRecord* tools =
      GetServerRecord("A_TOOLS", {"'http'127.0.0.2/x", "'http'127.0.0.1/q/"}, cache);
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->transfer, main->transfer);
  EXPECT_EQ(tools->host, "'http'127.0.0.1");
  EXPECT_EQ(tools->basePath, "/q");

  ServerRecord* local = GetServerRecord("A_LOCAL", {"'http'127.0.0.3"}, cache);
  ASSERT_NE(local, nullptr);
  EXPECT_NE(local->transfer, main->transfer);
  EXPECT_EQ(cache.transfers.size(), 2u);

  // A form keeps its record for the run, whatever list comes later; names compare exactly.
  EXPECT_EQ(GetServerRecord("A", {"'http'127.0.0.9"}, cache), main);
  EXPECT_EQ(FindServerRecord(cache, "a"), nullptr);
  EXPECT_EQ(main->appName, "A");  // earlier records stay where they were

  EXPECT_EQ(GetServerRecord("B", {}, cache), nullptr);
  EXPECT_EQ(GetServerRecord("C", {"'gopher'127.0.0.1/p"}, cache), nullptr);
  EXPECT_EQ(cache.records.size(), 3u);
}

TEST(DownloadServers, RandomChoiceCoversTheList) {
  std::set<std::string> hosts;
  for (uint32_t seed = 1; seed < 40; ++seed) {
    ServerCache cache(test_support::SystemNetwork(), seed);
    ServerRecord* r =
        GetServerRecord("A", {"'http'127.0.0.1", "'http'127.0.0.2", "'http'127.0.0.3"}, cache);
    ASSERT_NE(r, nullptr);
    hosts.insert(r->host);
  }
  EXPECT_EQ(hosts.size(), 3u);
}

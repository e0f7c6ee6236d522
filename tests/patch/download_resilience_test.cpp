// The opt-in resilience of the download run: its settings and their bounds, the back-off
// schedule, and how a form's server hands over to the next listed one.
#include <gtest/gtest.h>

#include "config/settings_tree.h"
#include "patch/download_run.h"
#include "tests/support/settings_guards.h"
#include "tests/support/system_network.h"

using namespace config;
using namespace patch;

namespace {

// Sets the three keys for one scope; what they held before comes back afterwards.
class ScopedResilienceSettings {
 public:
  ScopedResilienceSettings(int32_t retry, int32_t fallback, int32_t backoff)
      : retry_(test_support::ScopedSetting::Int("download.retry", retry, 0)),
        fallback_(test_support::ScopedSetting::Int("download.mirror_fallback", fallback, 0)),
        backoff_(test_support::ScopedSetting::Int("download.retry_backoff_ms", backoff, 1000)) {}

 private:
  test_support::ScopedSetting retry_, fallback_, backoff_;
};

// A seed whose first draw over `count` servers is `index`.
uint32_t SeedDrawing(size_t index, size_t count) {
  for (uint32_t seed = 1;; ++seed) {
    ServerCache probe(test_support::SystemNetwork(), seed);
    if (probe.random() % count == index) return seed;
  }
}

}  // namespace

TEST(DownloadResilience, SettingsAreReadAndBounded) {
  {
    const DownloadResilience none = ReadDownloadResilience();
    EXPECT_EQ(none.retries, 0);
    EXPECT_FALSE(none.mirrorFallback);
  }
  const struct {
    int32_t retry, fallback, backoff;
    int32_t retries;
    bool mirrorFallback;
    uint32_t backoffBaseMs;
  } cases[] = {
      {3, 1, 50, 3, true, 50},
      {-4, 0, -1, 0, false, 0},
      {1000000, 7, 1 << 30, kMaxDownloadRetries, true, kMaxRetryDelayMs},
  };
  for (const auto& c : cases) {
    ScopedResilienceSettings settings(c.retry, c.fallback, c.backoff);
    const DownloadResilience r = ReadDownloadResilience();
    EXPECT_EQ(r.retries, c.retries) << c.retry;
    EXPECT_EQ(r.mirrorFallback, c.mirrorFallback) << c.fallback;
    EXPECT_EQ(r.backoffBaseMs, c.backoffBaseMs) << c.backoff;
  }
}

TEST(DownloadResilience, BackOffDoublesUpToItsCap) {
  const struct {
    uint32_t base;
    int32_t retry;
    uint32_t ms;
  } cases[] = {
      {500, 1, 500},
      {500, 2, 1000},
      {500, 4, 4000},
      {500, 5, kMaxRetryDelayMs},
      {500, 10, kMaxRetryDelayMs},
      {0, 7, 0},
      {kMaxRetryDelayMs, 1, kMaxRetryDelayMs},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RetryDelayMs(c.base, c.retry), c.ms) << c.base << " #" << c.retry;
}

TEST(DownloadResilience, NextServerTakesOverInListOrderSkippingThoseWithoutTransfer) {
  const std::vector<std::string> servers = {"'http'127.0.0.1/a", "'gopher'127.0.0.2/b",
                                            "'http'127.0.0.3/c/", "'http'127.0.0.1/d"};
  ServerCache cache(test_support::SystemNetwork(), SeedDrawing(2, servers.size()));
  ServerRecord* record = GetServerRecord("A", servers, cache);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->host, "'http'127.0.0.3");
  MirrorTransfer* third = record->transfer;

  // After the third comes the fourth, whose host has no transfer yet.
  ASSERT_TRUE(MoveToNextServer(*record, servers, cache));
  EXPECT_EQ(record->host, "'http'127.0.0.1");
  EXPECT_EQ(record->basePath, "/d");
  MirrorTransfer* first = record->transfer;
  EXPECT_NE(first, third);
  // Then, cyclically, the first: the same host, so the same transfer with its own base path.
  ASSERT_TRUE(MoveToNextServer(*record, servers, cache));
  EXPECT_EQ(record->basePath, "/a");
  EXPECT_EQ(record->transfer, first);
  // The second gives no transfer object: the third moves in.
  ASSERT_TRUE(MoveToNextServer(*record, servers, cache));
  EXPECT_EQ(record->host, "'http'127.0.0.3");
  EXPECT_EQ(record->basePath, "/c");
  EXPECT_EQ(record->transfer, third);
  EXPECT_EQ(cache.transfers.size(), 2u);
  // The form keeps the record that moved.
  EXPECT_EQ(FindServerRecord(cache, "A"), record);

  // Nothing to move to: a single server, or only servers without a transfer.
  ServerRecord lone = *record;
  EXPECT_FALSE(MoveToNextServer(lone, {"'http'127.0.0.3/c"}, cache));
  EXPECT_FALSE(MoveToNextServer(lone, {"'http'127.0.0.3/c", "'gopher'x/y"}, cache));
  EXPECT_EQ(lone.host, "'http'127.0.0.3");
  EXPECT_EQ(lone.basePath, "/c");
}

TEST(DownloadResilience, FirstChoiceWithoutTransferFallsToTheNextOnlyWhenAsked) {
  const std::vector<std::string> servers = {"'gopher'127.0.0.1/a", "'http'127.0.0.2/b"};
  const uint32_t seed = SeedDrawing(0, servers.size());
  {
    ServerCache cache(test_support::SystemNetwork(), seed);
    EXPECT_EQ(GetServerRecord("A", servers, cache), nullptr);
  }
  ServerCache cache(test_support::SystemNetwork(), seed);
  ServerRecord* record = GetServerRecord("A", servers, cache, true);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->host, "'http'127.0.0.2");
  EXPECT_EQ(record->basePath, "/b");
  EXPECT_EQ(GetServerRecord("B", {"'gopher'x", "'gopher'y"}, cache, true), nullptr);
}

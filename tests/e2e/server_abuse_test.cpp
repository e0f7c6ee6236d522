// virelda-patchd under a hostile crowd (slow, silent and garbage connections, more than its
// connection cap) with a reload in the middle: every launcher session is answered in full.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "server_abuse_load.h"
#include "server_e2e_support.h"
#include "tests/support/wait.h"

using server_e2e::Patchd;
using server_e2e::RunMkRelease;
using server_e2e::TempDir;
using server_e2e::WriteFile;

namespace {

// The three replies of one launcher session, asked on a fresh connection.
std::vector<std::string> SessionReplies(int port) {
  std::string replies[3];
  std::string why = server_abuse::HealthySession(static_cast<uint16_t>(port), 5000, replies);
  EXPECT_EQ(why, "");
  return {replies[0], replies[1], replies[2]};
}

// DEMO `demoVersion` of ten files filled with `fill`; with version 12 also DEMO_TOOLS 3 and
// DEMO_LOCAL 1.
void BuildRelease(const TempDir& tmp, const std::string& release, int demoVersion, char fill) {
  const std::string tag = std::to_string(demoVersion);
  WriteFile(tmp / ("tools/Virelda.exe"), "launcher");
  WriteFile(tmp / ("local/strings.txt"), "local text");
  for (int i = 1; i <= 10; ++i)
    WriteFile(tmp / ("demo" + tag + "/data/file" + std::to_string(i) + ".bin"),
              std::string(static_cast<size_t>(i * 97), fill));
  if (demoVersion == 12) {
    ASSERT_EQ(RunMkRelease(
                  tmp, {"--app", "DEMO_TOOLS", "--version", "3", "--build", tmp / "tools",
                        "--launcher", "Virelda.exe", "--mirror", "'http'mirror1/patch", release}),
              0);
    ASSERT_EQ(RunMkRelease(tmp, {"--app", "DEMO_LOCAL", "--version", "1", "--build", tmp / "local",
                                 "--mirror", "'http'mirror1/patch", release}),
              0);
  }
  ASSERT_EQ(RunMkRelease(tmp, {"--app", "DEMO", "--version", tag, "--build", tmp / ("demo" + tag),
                               "--mirror", "'http'mirror1/patch", release}),
            0)
      << server_e2e::ReadFile(tmp / "mkrelease.log");
}

}  // namespace

TEST(PatchdAbuse, LaunchersAreServedThroughAHostileCrowdAndAReload) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // An instrumented server is several times slower and its allocator keeps freed memory: the
  // crowd then outruns the healthy sessions and the memory figure measures the sanitizer. The
  // server's own tests cover its memory and thread safety in these builds.
  GTEST_SKIP() << "the abuse figures are measured on the optimised build";
#endif
  TempDir tmp;
  const std::string release = tmp / "release";
  BuildRelease(tmp, release, 12, 'a');
  Patchd patchd(tmp, release,
                {"--max-connections", "300", "--threads", "2", "--max-request", "262144",
                 "--max-buffered", "1048576"});
  ASSERT_GT(patchd.port(), 0) << patchd.log();
  const std::vector<std::string> before = SessionReplies(patchd.port());

  // The full crowd: 600 hostile connections against a cap of 300, garbage senders as fast as the
  // server reads. A smaller one did not show that endless empty lines kept the server busy
  // without ever being refused while it took one waiting connection per turn, which left
  // launchers in the listen queue until they gave up.
  server_abuse::Crowd crowd;
  crowd.healthy = 1000;
  crowd.healthyThreads = 16;
  crowd.healthyPauseMs = 50;
  crowd.slow = 200;
  crowd.idle = 300;
  crowd.garbage = 100;
  crowd.garbagePauseMs = 0;
  server_abuse::Outcome out;
  server_abuse::Run(
      static_cast<uint16_t>(patchd.port()), patchd.child().pid(), crowd,
      [&] {
        // Version 13 published, then the reload while the crowd goes on.
        BuildRelease(tmp, release, 13, 'b');
        patchd.child().Signal(SIGHUP);
      },
      out);

  EXPECT_EQ(out.healthyDone, crowd.healthy);
  EXPECT_EQ(out.healthyFailed, 0) << (out.failures.empty() ? "" : out.failures[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(patchd.child().pid(), &status, WNOHANG), 0) << "the server ended";
  test_support::WaitUntil(
      [&] { return patchd.log().find("release reloaded") != std::string::npos; },
      std::chrono::milliseconds(3000));
  const std::vector<std::string> after = SessionReplies(patchd.port());
  ASSERT_NE(before[1], after[1]) << "the reload did not take";
  // Each reply is the one of the release served before or after the reload, never a mix.
  for (int r = 0; r < 3; ++r) {
    for (const auto& [reply, count] : out.replies[r]) {
      EXPECT_TRUE(reply == before[r] || reply == after[r]) << "request " << r + 1 << ": " << reply;
    }
  }
  // The crowd held the cap: the launchers got in by taking its places.
  EXPECT_NE(patchd.log().find("connection cap of 300 reached"), std::string::npos) << patchd.log();
  // Memory stays bounded: the request bytes of all connections are capped at 1 MiB.
  EXPECT_LT(out.rssPeakKb, out.rssBaselineKb + 32 * 1024)
      << "baseline " << out.rssBaselineKb << " kB, peak " << out.rssPeakKb << " kB";
  EXPECT_EQ(patchd.child().Stop(), 0);
}

// The patch-server connection against a real virelda-patchd on 127.0.0.1, with its connects and
// name lookups failed on purpose through a FaultEnv: what the connection answers, and what the
// scanner (and so the player) makes of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "patch/connection.h"
#include "patch/network.h"
#include "patch/update_scanner.h"
#include "platform/fault_env.h"
#include "server_e2e_support.h"
#include "tests/support/recording_log.h"
#include "tests/support/stalled_network.h"

using namespace patch;
using platform::EnvCall;
using platform::StatusKind;

namespace {

// The name the fault env resolves to the patch server; no real resolver knows it.
constexpr const char* kServerName = "patch.test";

class NetworkFaults : public testing::Test {
 protected:
  void SetUp() override {
    const std::string release = tmp / "release";
    const std::string build = tmp / "build1";
    server_e2e::WriteFile(build + "/a.txt", "one");
    // The mirror is named only: a patch-info run never fetches from it.
    ASSERT_EQ(server_e2e::RunMkRelease(tmp, {"--app", "DEMO", "--version", "1", "--build", build,
                                             "--mirror", "'http'127.0.0.1:9/patch", release}),
              0)
        << server_e2e::ReadFile(tmp / "mkrelease.log");
    patchd = std::make_unique<server_e2e::Patchd>(tmp, release);
    ASSERT_GT(patchd->port(), 0) << patchd->log();
    env.SetNameLookup([](const std::string& host, int, std::vector<std::string>& out) {
      if (host != kServerName) {
        return platform::Status::Failure(StatusKind::NotFound, platform::ErrnoError(ENOENT), host,
                                         "name lookup");
      }
      out.push_back("127.0.0.1");
      return platform::Status::Ok();
    });
    InstalledMainVersion = 0;
    InstalledLauncherVersion = 0;
    InstalledLocalVersion = 0;
  }

  ScanTarget Target(const std::string& host) const {
    return {"DEMO", host, "Virelda.exe", patchd->port()};
  }

  server_e2e::TempDir tmp;
  std::unique_ptr<server_e2e::Patchd> patchd;
  platform::FaultEnv env;
};

struct FaultCase {
  const char* name;
  const char* host;
  EnvCall call;
  int error;  // 0: no fault
  StatusKind kind;
  bool subjectIsPeer;  // else the host name
  UpdateScanner::ScannerState state;
  UpdateScanner::ScannerError playerError;
};

TEST_F(NetworkFaults, FailedConnectsAndLookupsReachThePlayerAsAConnectError) {
  const FaultCase cases[] = {
      {"no fault, by name", kServerName, EnvCall::Connect, 0, StatusKind::Ok, false,
       UpdateScanner::STATE_QUERY_DONE, UpdateScanner::ERROR_NONE},
      {"connect refused", "127.0.0.1", EnvCall::Connect, ECONNREFUSED, StatusKind::Network, true,
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_CONNECT},
      {"network unreachable", kServerName, EnvCall::Connect, ENETUNREACH, StatusKind::Network, true,
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_CONNECT},
      {"name unknown", kServerName, EnvCall::NameLookup, ENOENT, StatusKind::NotFound, false,
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_CONNECT},
      {"resolver broken", kServerName, EnvCall::NameLookup, EIO, StatusKind::Network, false,
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_CONNECT},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string peer = "127.0.0.1:" + std::to_string(patchd->port());
    const auto arm = [&] {
      env.ClearRules();
      if (c.error != 0) env.Fail(c.call, c.error, "*", 1, 0);
    };

    arm();
    PatchServerConnection connection(env);
    connection.Initialize();
    const platform::Status status = connection.Connect(SocketAddress(c.host, patchd->port()));
    EXPECT_EQ(status.kind(), c.kind);
    if (c.error != 0) {
      EXPECT_EQ(status.error(), platform::ErrnoError(c.error));
      EXPECT_EQ(status.subject(), c.subjectIsPeer ? peer : std::string(c.host));
    }
    EXPECT_EQ(connection.IsConnected(), c.error == 0);
    connection.Close();

    arm();
    const int failedBefore = env.Failed(c.call);
    SystemNetwork network(env);
    test_support::RecordingLog log;
    UpdateScanner scanner(env, network, 5000);
    scanner.SetLoggingHandler(&log);
    scanner.StartQueryPatchInfo(Target(c.host));
    ASSERT_TRUE(scanner.WaitForRunEnd(std::chrono::milliseconds(60000)));
    EXPECT_EQ(scanner.GetProgress().state, c.state) << log.Dump();
    EXPECT_EQ(scanner.GetProgress().error, c.playerError) << log.Dump();
    // The run met the fault itself, not some other failure on the way.
    EXPECT_EQ(env.Failed(c.call) > failedBefore, c.error != 0);
  }
}

// A lookup that never answers holds neither the connection nor the run: the player's cancel
// ends it at once and shows no error.
TEST_F(NetworkFaults, CancelEndsALookupThatNeverAnswers) {
  {
    test_support::ScopedSlowNameLookup lookup(env);
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
      lookup.WaitStarted();
      cancel = true;
    });
    PatchServerConnection connection(env);
    connection.Initialize();
    const auto began = std::chrono::steady_clock::now();
    const platform::Status status = connection.Connect(SocketAddress(kServerName, patchd->port()),
                                                       WaitLimit::After(&cancel, 0));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(status.kind(), StatusKind::Cancelled);
    EXPECT_EQ(status.subject(), kServerName);
    EXPECT_EQ(lookup.Ended(), 0);  // left behind, not waited for
  }

  test_support::ScopedSlowNameLookup lookup(env);
  SystemNetwork network(env);
  test_support::RecordingLog log;
  UpdateScanner scanner(env, network, 5000);
  scanner.SetLoggingHandler(&log);
  scanner.StartQueryPatchInfo(Target(kServerName));
  ASSERT_TRUE(lookup.WaitStarted());
  scanner.Cancel();
  EXPECT_TRUE(scanner.WaitForRunEnd(std::chrono::milliseconds(0)));
  EXPECT_NE(scanner.GetProgress().state, UpdateScanner::STATE_ERROR) << log.Dump();
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_NONE) << log.Dump();
  EXPECT_TRUE(log.Has(2, "\tUser Cancel.")) << log.Dump();
  EXPECT_EQ(lookup.Ended(), 0);  // left behind, not waited for
}

}  // namespace

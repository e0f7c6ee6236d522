// Two virelda-patchd over one release folder, as behind a DNS round robin or a TCP balancer: a
// launcher gets the same answers from either, and an update whose runs go to one server and then
// the other completes. The server keeps nothing between connections that the other would miss.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../server/server_socket_client.h"
#include "platform/files.h"
#include "tests/e2e/launcher_e2e_fixture.h"

namespace {

using namespace launcher_e2e;
using server_test::Client;

class TwoPatchServers : public HeadlessLauncher {
 protected:
  // Both servers read the release afresh, the way an operator restarts or reloads each one after
  // publishing: the fixture's server and a second one over the same release folder.
  void StartBoth() {
    second_.reset();
    RestartPatchServer();
    fs::create_directories(root_ + "/second");
    fs::remove(root_ + "/second/patchd.ports");
    second_ =
        std::make_unique<apply_e2e::PatchServerProcess>(root_ + "/release", root_ + "/second");
    ASSERT_GT(second_->port(), 0) << second_->Output();
    ASSERT_NE(second_->port(), patchd_->port());
  }

  std::unique_ptr<apply_e2e::PatchServerProcess> second_;
};

// Everything a server answers to `request` on a connection of its own, until it falls silent.
std::string Exchange(int port, const std::string& request) {
  Client client(static_cast<uint16_t>(port));
  if (!client.ok() || !client.Send(request)) return "<no connection>";
  return client.ReadUntil([](const std::string&) { return false; }, 400);
}

TEST_F(TwoPatchServers, EitherServerGivesTheSameAnswers) {
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/menu.txt", "Load Game\n"));
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/data/maps/second.map", "added in two"));
  Publish(2);
  StartBoth();
  const std::vector<std::string> requests = {
      "QUERY " + app_ + " 0\n\n",    "QUERY " + app_ + " 1\n\n",
      "QUERY " + app_ + " 2\n\n",    "QUERY " + app_ + "_TOOLS 0\n\n",
      "check_list " + app_ + " 1\n", "check_list " + app_ + " 2\n",
  };
  // The first server has answered every other request on one long connection before; the second
  // answers each on a fresh one in the opposite order: no earlier exchange changes an answer.
  {
    Client busy(static_cast<uint16_t>(patchd_->port()));
    ASSERT_TRUE(busy.ok());
    for (const std::string& request : requests) {
      ASSERT_TRUE(busy.Send(request));
      EXPECT_FALSE(busy.ReadUntil([](const std::string&) { return false; }, 200).empty())
          << request;
    }
  }
  std::vector<std::string> fromSecond(requests.size());
  for (size_t i = requests.size(); i-- > 0;) fromSecond[i] = Exchange(second_->port(), requests[i]);
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string fromFirst = Exchange(patchd_->port(), requests[i]);
    EXPECT_EQ(fromFirst, fromSecond[i]) << requests[i];
  }
  // The answers are real ones: version 1 is offered what changed in 2.
  EXPECT_NE(fromSecond[1].find(":2:"), std::string::npos) << fromSecond[1];
  EXPECT_NE(fromSecond[4].find("data/maps/first.map:"), std::string::npos) << fromSecond[4];
}

TEST_F(TwoPatchServers, AnUpdateWhoseRunsAlternateServersCompletes) {
  std::string out;
  auto runAgainst = [&](int port, const std::string& expect) {
    WritePage(port, "");
    ASSERT_EQ(Launch({}, out), 0) << out;
    EXPECT_NE(out.find(expect), std::string::npos) << out;
  };

  StartBoth();
  runAgainst(patchd_->port(), "Update Complete");  // first install from the first server
  ASSERT_EQ(Stamp(root_ + "/install/data.00A"), 1);

  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/x.dll", "MZ library v2"));
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/data/maps/second.map", "added in two"));
  Publish(2);
  StartBoth();
  runAgainst(second_->port(), "Update Complete");  // the update from the second
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 2);
  EXPECT_EQ(Installed("x.dll"), "MZ library v2");

  // Each server now sees an installation up to date, whichever served it.
  runAgainst(patchd_->port(), "Already Updated");
  runAgainst(second_->port(), "Already Updated");

  fs::remove(root_ + "/build/main/data/maps/second.map");
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/x.dll", "MZ library v3"));
  Publish(3);
  StartBoth();
  runAgainst(patchd_->port(), "Update Complete");  // and back to the first
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 3);
  EXPECT_EQ(Installed("x.dll"), "MZ library v3");
}

}  // namespace

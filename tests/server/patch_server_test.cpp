#include "server/patch_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "server_socket_client.h"
#include "server_test_support.h"

using namespace std::chrono_literals;
using server::FormRelease;
using server::PatchServer;
using server::PatchServerOptions;
using server_test::Client;

namespace {

std::shared_ptr<const server::ServedRelease> Release(int32_t version) {
  FormRelease f;
  f.appName = "DEMO";
  f.mirrors = {"'http'mirror1/patch"};
  f.versions = {{version, false}};
  f.files = {server_test::File(version, "a.bin", 10, "0000000A", "/" + std::to_string(version) + "/")};
  f.checkLists[version] = {{"a.bin", "0000000A", 10}};
  server::Release release;
  release.forms["DEMO"] = f;
  std::string error;
  return server::ServedRelease::Build(release, error);
}

// A server on an ephemeral port of 127.0.0.1, run on its own thread for one test.
class RunningServer {
 public:
  explicit RunningServer(PatchServerOptions options) {
    options.address = "127.0.0.1";
    options.ports = {0};
    server_ = std::make_unique<PatchServer>(options, Release(5));
    std::string error;
    started_ = server_->Start(error);
    EXPECT_TRUE(started_) << error;
    if (started_) thread_ = std::thread([this] { server_->Run(); });
  }
  ~RunningServer() {
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return started_ ? server_->BoundPorts()[0] : 0; }
  PatchServer& server() { return *server_; }

 private:
  std::unique_ptr<PatchServer> server_;
  std::thread thread_;
  bool started_ = false;
};

const std::string kReply5 = "SERVER_LIST : 'http'mirror1/patch\na.bin:5:10:0000000A:6:0000ABCD:/5/\n\n";

// A well-behaved launcher's query, answered in full.
void ExpectServed(uint16_t port) {
  Client c(port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("QUERY DEMO 4\n\n"));
  EXPECT_EQ(c.ReadReply(), kReply5);
}

}  // namespace

TEST(PatchServer, AnswersManyRequestsOnOneConnection) {
  RunningServer s(PatchServerOptions{});
  Client c(s.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("QUERY DEMO_TOOLS 3\n\n"));
  EXPECT_EQ(c.ReadReply(), "\n\n");
  ASSERT_TRUE(c.Send("QUERY DEMO 4\n\n"));
  EXPECT_EQ(c.ReadReply(), kReply5);
  ASSERT_TRUE(c.Send("check_list DEMO 5\n"));
  std::string list = c.ReadBytes(8 + 18);
  EXPECT_EQ(list, std::string("\x05\0\0\0\x12\0\0\0", 8) + "a.bin:0000000A:10\n");
  // Two requests in one piece are answered in order.
  ASSERT_TRUE(c.Send("QUERY DEMO 5\n\nfile_info DEMO A.BIN:\n"));
  std::string both = c.ReadUntil([](const std::string& r) {
    return r.size() >= 2 && r.find("\n\n") != r.rfind("\n\n");
  });
  EXPECT_EQ(both, "VERSION : 5\nSERVER_LIST : 'http'mirror1/patch\n\n" + kReply5);
}

TEST(PatchServer, HostileRequestsCloseOnlyTheirConnection) {
  PatchServerOptions options;
  options.requestTimeout = 400ms;
  RunningServer s(options);
  struct Case {
    const char* what;
    std::string bytes;
    bool answered;  // a reply comes before the close
  } cases[] = {
      {"no line end", "QUERY DEMO 4", false},
      {"10 MB line", std::string(10 << 20, 'Q'), false},
      {"binary garbage", std::string("\x00\xFF\x13\x37\n\x01\x02", 7), false},
      {"version abc", "QUERY DEMO abc\n", false},
      {"version -1", "QUERY DEMO -1\n\n", true},
      {"sends nothing", "", false},
  };
  for (const Case& c : cases) {
    Client hostile(s.port());
    ASSERT_TRUE(hostile.ok()) << c.what;
    hostile.Send(c.bytes);  // may fail once the server has closed
    ExpectServed(s.port());
    if (c.answered) {
      EXPECT_EQ(hostile.ReadReply(), kReply5) << c.what;
      continue;
    }
    EXPECT_TRUE(hostile.ClosedByPeer()) << c.what;
    ExpectServed(s.port());
  }
  for (int i = 0; i < 100 && s.server().OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server().OpenConnections(), 0u);
}

TEST(PatchServer, ServesManyOpenConnectionsAtOnce) {
  RunningServer s(PatchServerOptions{});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(clients.back()->ok()) << i;
  }
  // Every connection holds a request before any reply is read.
  for (auto& c : clients) ASSERT_TRUE(c->Send("QUERY DEMO 4\n\n"));
  for (auto& c : clients) EXPECT_EQ(c->ReadReply(), kReply5);
  for (auto& c : clients) ASSERT_TRUE(c->Send("QUERY DEMO 5\n\n"));
  for (auto& c : clients) {
    EXPECT_EQ(c->ReadReply(), "VERSION : 5\nSERVER_LIST : 'http'mirror1/patch\n\n");
  }
}

TEST(PatchServer, IdleConnectionIsClosedBetweenRequests) {
  PatchServerOptions options;
  options.idleTimeout = 300ms;
  RunningServer s(options);
  Client c(s.port());
  ASSERT_TRUE(c.Send("QUERY DEMO 4\n\n"));
  EXPECT_EQ(c.ReadReply(), kReply5);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedByPeer(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(PatchServer, ConnectionsBeyondTheCapAreClosed) {
  PatchServerOptions options;
  options.maxConnections = 2;
  RunningServer s(options);
  auto a = std::make_unique<Client>(s.port());
  Client b(s.port());
  for (int i = 0; i < 100 && s.server().OpenConnections() < 2; ++i) std::this_thread::sleep_for(10ms);
  Client third(s.port());
  EXPECT_TRUE(third.ClosedByPeer());
  ASSERT_TRUE(b.Send("QUERY DEMO 4\n\n"));
  EXPECT_EQ(b.ReadReply(), kReply5);
  a.reset();
  for (int i = 0; i < 100 && s.server().OpenConnections() > 1; ++i) std::this_thread::sleep_for(10ms);
  ExpectServed(s.port());
}

TEST(PatchServer, NewReleaseServesLaterRequests) {
  RunningServer s(PatchServerOptions{});
  Client c(s.port());
  ASSERT_TRUE(c.Send("QUERY DEMO 4\n\n"));
  EXPECT_EQ(c.ReadReply(), kReply5);
  s.server().SetRelease(Release(6));
  ASSERT_TRUE(c.Send("QUERY DEMO 5\n\n"));
  EXPECT_EQ(c.ReadReply(), "SERVER_LIST : 'http'mirror1/patch\na.bin:6:10:0000000A:6:0000ABCD:/6/\n\n");
}

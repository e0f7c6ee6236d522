#include "server/patch_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "server_socket_client.h"
#include "server_test_support.h"
#include "tests/support/wait.h"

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
  f.files = {
      server_test::File(version, "a.bin", 10, "0000000A", "/" + std::to_string(version) + "/")};
  f.checkLists[version] = {{"a.bin", "0000000A", 10}};
  server::Release release;
  release.forms["DEMO"] = f;
  std::string error;
  return server::ServedRelease::Build(release, error);
}

// A server on an ephemeral port of 127.0.0.1, run on its own thread for one test.
class RunningServer {
 public:
  explicit RunningServer(PatchServerOptions options,
                         std::shared_ptr<const server::ServedRelease> release = Release(5)) {
    options.address = "127.0.0.1";
    options.ports = {0};
    server_ = std::make_unique<PatchServer>(options, std::move(release));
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

const std::string kReply5 =
    "SERVER_LIST : 'http'mirror1/patch\na.bin:5:10:0000000A:6:0000ABCD:/5/\n\n";

std::shared_ptr<const server::ServedRelease> Serve(FormRelease form) {
  server::Release release;
  release.forms[form.appName] = std::move(form);
  std::string error;
  auto served = server::ServedRelease::Build(std::move(release), error);
  EXPECT_TRUE(served) << error;
  return served;
}

// Reads one check-list reply: the version, the chunk size, the chunk.
std::string ReadCheckList(Client& c) {
  return c.ReadUntil([](const std::string& r) {
    if (r.size() < 8) return false;
    uint32_t chunk = 0;
    std::memcpy(&chunk, r.data() + 4, 4);
    return r.size() >= 8 + size_t{chunk};
  });
}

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
  std::string both = c.ReadUntil(
      [](const std::string& r) { return r.size() >= 2 && r.find("\n\n") != r.rfind("\n\n"); });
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
      {"line beyond the cap", std::string(server::kDefaultMaxRequestBytes + 4096, 'Q'), false},
      {"binary garbage", std::string("\x00\xFF\x13\x37\n\x01\x02", 7), false},
      {"version abc", "QUERY DEMO abc\n", false},
      {"version -1", "QUERY DEMO -1\n\n", true},
      {"sends nothing", "", false},
      {"endless empty lines", std::string(64 * 1024, '\n'), false},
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
  test_support::WaitUntil([&] { return s.server().OpenConnections() == 0; }, 1000ms);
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

TEST(PatchServer, EmptyLinesAreClosedOnlyPastARunWithoutARequest) {
  RunningServer s(PatchServerOptions{});
  // The empty line that ends each query and more up to the bound, as one piece or after the
  // answered request: every query is answered, since each request starts a new run.
  Client patient(s.port());
  const std::string rest(server::kMaxEmptyLinesInARow - 1, '\n');
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(patient.Send("QUERY DEMO 4\n\n" + rest)) << i;
    EXPECT_EQ(patient.ReadReply(), kReply5) << i;
  }
  // One more than the bound, at the start of a connection or after a request: closed, and the
  // request that follows is not answered.
  for (const std::string& before : {std::string(), std::string("QUERY DEMO 5\n")}) {
    Client blank(s.port());
    ASSERT_TRUE(blank.Send(before + std::string(server::kMaxEmptyLinesInARow + 1, '\n')));
    blank.Send("QUERY DEMO 4\n\n");  // fails once the server has closed
    const std::string got = blank.ReadUntil([](const std::string&) { return false; }, 2000);
    EXPECT_EQ(got.find(kReply5), std::string::npos) << before;
    EXPECT_TRUE(blank.ClosedByPeer(100)) << before;
  }
  ExpectServed(s.port());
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

// Waits until the server counts `n` open connections.
bool WaitForOpen(PatchServer& server, size_t n) {
  return test_support::WaitUntil([&] { return server.OpenConnections() == n; }, 5000ms);
}

TEST(PatchServer, AtTheCapConnectionsWithoutAWholeRequestYieldToNewOnes) {
  PatchServerOptions options;
  options.maxConnections = 3;
  RunningServer s(options);
  Client proven(s.port());
  ASSERT_TRUE(proven.Send("QUERY DEMO 4\n\n"));
  ASSERT_EQ(proven.ReadReply(), kReply5);
  Client blank(s.port());  // empty lines are no request
  ASSERT_TRUE(blank.Send("\n\n"));
  ASSERT_TRUE(WaitForOpen(s.server(), 2));
  Client partial(s.port());
  ASSERT_TRUE(partial.Send("QUERY DE"));
  ASSERT_TRUE(WaitForOpen(s.server(), 3));

  // The oldest without a request yields; the younger partial one and the proven one stay.
  Client first(s.port());
  EXPECT_TRUE(blank.ClosedByPeer());
  ASSERT_TRUE(first.Send("QUERY DEMO 4\n\n"));
  EXPECT_EQ(first.ReadReply(), kReply5);
  ASSERT_TRUE(partial.Send("MO 4\n\n"));
  EXPECT_EQ(partial.ReadReply(), kReply5);

  // Every open connection has sent a request: a new one is closed at once.
  ASSERT_TRUE(WaitForOpen(s.server(), 3));
  Client refused(s.port());
  EXPECT_TRUE(refused.ClosedByPeer());
  ASSERT_TRUE(proven.Send("QUERY DEMO 4\n\n"));
  EXPECT_EQ(proven.ReadReply(), kReply5);
}

TEST(PatchServer, SilentSocketsAtTheCapDoNotLockLaunchersOut) {
  // Sockets that connect and send nothing fill the cap; the request time-out is far away.
  PatchServerOptions options;
  options.maxConnections = 20;
  RunningServer s(options);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(silent.back()->ok());
  }
  ASSERT_TRUE(WaitForOpen(s.server(), 20));
  // Launchers keep their connections: each takes the place of a silent socket.
  std::vector<std::unique_ptr<Client>> launchers;
  for (int i = 0; i < 20; ++i) {
    launchers.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(launchers.back()->Send("QUERY DEMO 4\n\n")) << i;
    EXPECT_EQ(launchers.back()->ReadReply(), kReply5) << i;
  }
  for (auto& c : silent) EXPECT_TRUE(c->ClosedByPeer(1000));
  for (auto& c : launchers) {
    ASSERT_TRUE(c->Send("QUERY DEMO 5\n\n"));
    EXPECT_EQ(c->ReadReply(), "VERSION : 5\nSERVER_LIST : 'http'mirror1/patch\n\n");
  }
}

TEST(PatchServer, NewReleaseServesLaterRequests) {
  RunningServer s(PatchServerOptions{});
  Client c(s.port());
  ASSERT_TRUE(c.Send("QUERY DEMO 4\n\n"));
  EXPECT_EQ(c.ReadReply(), kReply5);
  s.server().SetRelease(Release(6));
  ASSERT_TRUE(c.Send("QUERY DEMO 5\n\n"));
  EXPECT_EQ(c.ReadReply(),
            "SERVER_LIST : 'http'mirror1/patch\na.bin:6:10:0000000A:6:0000ABCD:/6/\n\n");
}

TEST(PatchServer, FileInfoAnswersAsOfTheConnectionsLastCheckList) {
  // Version 1 {a, b}; version 2 changes a and drops b.
  FormRelease f;
  f.appName = "DEMO";
  f.mirrors = {"'http'mirror1/patch"};
  f.versions = {{1, false}, {2, false}};
  f.files = {server_test::File(1, "a", 10, "0000000A", "/1/"),
             server_test::File(1, "b", 11, "0000000B", "/1/"),
             server_test::File(2, "a", 12, "0000000C", "/2/")};
  f.checkLists[1] = {{"a", "0000000A", 10}, {"b", "0000000B", 11}};
  f.checkLists[2] = {{"a", "0000000C", 12}};
  RunningServer s(PatchServerOptions{}, Serve(f));
  const std::string servers = "SERVER_LIST : 'http'mirror1/patch\n";
  const std::string a1 = "a:1:10:0000000A:6:0000ABCD:/1/\n";
  const std::string b1 = "b:1:11:0000000B:6:0000ABCD:/1/\n";
  const std::string a2 = "a:2:12:0000000C:7:0000ABCD:/2/\n";

  Client behind(s.port());
  ASSERT_TRUE(behind.Send("check_list DEMO 1\n"));
  EXPECT_EQ(ReadCheckList(behind).substr(8), "a:0000000A:10\nb:0000000B:11\n");
  ASSERT_TRUE(behind.Send("file_info DEMO a:b:\n"));
  EXPECT_EQ(behind.ReadReply(), servers + a1 + b1 + "\n");
  // Another form's check list does not change what DEMO is answered from.
  ASSERT_TRUE(behind.Send("check_list DEMO_LOCAL 2\n"));
  ReadCheckList(behind);
  ASSERT_TRUE(behind.Send("file_info DEMO a:b:\n"));
  EXPECT_EQ(behind.ReadReply(), servers + a1 + b1 + "\n");
  // The last check list counts.
  ASSERT_TRUE(behind.Send("check_list DEMO 2\n"));
  ReadCheckList(behind);
  ASSERT_TRUE(behind.Send("file_info DEMO a:b:\n"));
  EXPECT_EQ(behind.ReadReply(), servers + a2 + "\n");

  // Without a check list (corrupted files named by a patch-info run): the newest version.
  Client fresh(s.port());
  ASSERT_TRUE(fresh.Send("file_info DEMO a:b:\n"));
  EXPECT_EQ(fresh.ReadReply(), servers + a2 + "\n");
}

TEST(PatchServer, DefaultCapTakesTheFileInfoOfAFullRepair) {
  // A launcher with checking.max_failed_count raised names 30,000 failed files in one line.
  FormRelease f;
  f.appName = "DEMO";
  f.mirrors = {"'http'mirror1/patch"};
  f.versions = {{1, false}};
  std::string request = "file_info DEMO ";
  for (int i = 0; i < 30000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "data/textures/zone%02d/rock_%05d.dds", i % 100, i);
    f.files.push_back(server_test::File(1, name, 10, "0000000A", "/1/"));
    f.checkLists[1].push_back({name, "0000000A", 10});
    request += std::string(name) + ":";
  }
  request += "\n";
  ASSERT_GT(request.size(), 30000u * 36);
  RunningServer s(PatchServerOptions{}, Serve(f));
  Client launcher(s.port());
  ASSERT_TRUE(launcher.Send(request));
  std::string reply = launcher.ReadReply(20000);
  ASSERT_EQ(reply.find("\n\n"), reply.size() - 2) << reply.size() << " bytes";
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1 + 30000 + 1);
}

TEST(PatchServer, QueriesKeepNoRequestBytesWhileDrippedRequestsFillTheBound) {
  // The bound holds two 16 KiB blocks, and two unfinished requests hold one each.
  PatchServerOptions options;
  options.maxRequestBytes = 256;
  options.maxBufferedBytes = 256;
  RunningServer s(options);
  std::vector<std::unique_ptr<Client>> drips;
  for (int i = 0; i < 2; ++i) {
    drips.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(drips.back()->Send("QUERY DE"));
  }
  test_support::WaitUntil([&] { return s.server().BufferedRequestBytes() >= 2 * 16384; }, 5000ms);
  ASSERT_EQ(s.server().BufferedRequestBytes(), 2u * 16384);
  // A launcher's queries, each with the empty line that ends it, on one connection.
  Client launcher(s.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(launcher.Send("QUERY DEMO 4\n\n")) << i;
    EXPECT_EQ(launcher.ReadReply(), kReply5) << i;
  }
  for (auto& d : drips) {
    ASSERT_TRUE(d->Send("MO 4\n\n"));
    EXPECT_EQ(d->ReadReply(), kReply5);
  }
}

TEST(PatchServer, BufferedRequestBytesStayBoundedLargestHoldersClosedFirst) {
  PatchServerOptions options;
  options.maxRequestBytes = 1'500'000;
  options.maxBufferedBytes = 2'000'000;
  RunningServer s(options);
  auto waitForBuffered = [&](size_t atLeast) {
    test_support::WaitUntil([&] { return s.server().BufferedRequestBytes() >= atLeast; }, 5000ms);
    return s.server().BufferedRequestBytes();
  };
  // A launcher in the middle of its query, a large holder, then two middling ones whose bytes
  // pass the bound: the largest is closed, the others keep their bytes and are answered.
  Client small(s.port());
  ASSERT_TRUE(small.Send("QUERY DEMO"));
  ASSERT_GE(waitForBuffered(10), 10u);
  Client large(s.port());
  ASSERT_TRUE(large.Send("file_info DEMO " + std::string(1'200'000, 'x')));
  ASSERT_GE(waitForBuffered(1'200'025), 1'200'025u);
  Client middle1(s.port());
  ASSERT_TRUE(middle1.Send("file_info DEMO " + std::string(500'000, 'y')));
  ASSERT_GE(waitForBuffered(1'700'040), 1'700'040u);
  Client middle2(s.port());
  ASSERT_TRUE(middle2.Send("file_info DEMO " + std::string(500'000, 'z')));
  EXPECT_TRUE(large.ClosedByPeer());
  EXPECT_LE(s.server().BufferedRequestBytes(), options.maxBufferedBytes);
  for (Client* c : {&middle1, &middle2}) {
    ASSERT_TRUE(c->Send(":\n"));
    EXPECT_EQ(c->ReadReply(), "SERVER_LIST : 'http'mirror1/patch\n\n");
  }
  ASSERT_TRUE(small.Send(" 4\n\n"));
  EXPECT_EQ(small.ReadReply(), kReply5);

  // A flood of lines without end: 12 connections of 1,000,000 bytes each. The total never
  // passes the bound, and a launcher is served throughout.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(std::make_unique<Client>(s.port()));
    flood.back()->Send(std::string(1'000'000, 'F'));  // fails once the server closed it
    EXPECT_LE(s.server().BufferedRequestBytes(), options.maxBufferedBytes) << i;
  }
  ExpectServed(s.port());
  int closed = 0;
  for (auto& c : flood) closed += c->ClosedByPeer(300) ? 1 : 0;
  EXPECT_GE(closed, 10) << "at most two floods of 1,000,000 bytes fit in 2,000,000";
  EXPECT_LE(s.server().BufferedRequestBytes(), options.maxBufferedBytes);
}

// The patch-server socket against a real peer on 127.0.0.1, on every system's socket layer:
// bytes both ways, the peer's close, a refused connect and a cancelled one.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/scripted_peer.h"

namespace platform {
namespace {

using test_support::ScriptedPeer;

Ipv4Endpoint Loopback(int port) { return {0x7f000001u, static_cast<uint16_t>(port)}; }

// Receives until `count` bytes came, the peer closed, or a failure; the failure is returned.
Status ReceiveSome(TcpSocket& socket, std::string& got, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    bool readable = false, writable = false;
    if (Status s = socket.Poll(readable, writable); !s.ok()) return s;
    if (!readable) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    char buffer[256];
    size_t n = 0;
    if (Status s = socket.Receive(buffer, sizeof buffer, n); !s.ok()) return s;
    got.append(buffer, n);
  }
  return Status::Ok();
}

TEST(TcpSocket, BytesGoBothWaysAndThePeersCloseIsTold) {
  ScriptedPeer peer(
      {ScriptedPeer::Expect("hello"), ScriptedPeer::Send("world"), ScriptedPeer::Close()});
  TcpSocket socket;
  ASSERT_TRUE(socket.Connect(Loopback(peer.port()), WaitLimit::After(nullptr, 30000)).ok());
  size_t sent = 0;
  ASSERT_TRUE(socket.Send("hello", 5, sent).ok());
  EXPECT_EQ(sent, 5u);
  std::string got;
  ASSERT_TRUE(ReceiveSome(socket, got, 5).ok());
  EXPECT_EQ(got, "world");
  ASSERT_TRUE(peer.Finished()) << peer.failure();

  // The close reads as a network end without an error number: nothing failed on this side.
  const Status closed = ReceiveSome(socket, got, 6);
  EXPECT_EQ(closed.kind(), StatusKind::Network);
  EXPECT_FALSE(closed.HasErrorNumber());
  EXPECT_EQ(closed.subject(), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_TRUE(socket.Close().ok());
  EXPECT_FALSE(socket.IsOpen());
}

TEST(TcpSocket, ARefusedOrCancelledConnectSaysSo) {
  {
    TcpSocket socket;
    const Status refused =
        socket.Connect(Loopback(test_support::ClosedPort()), WaitLimit::After(nullptr, 30000));
    EXPECT_EQ(refused.kind(), StatusKind::Network);
    EXPECT_TRUE(refused.HasErrorNumber());
  }
  {
    ScriptedPeer peer({ScriptedPeer::WaitClose()});
    std::atomic<bool> cancel{true};
    TcpSocket socket;
    const Status cancelled = socket.Connect(Loopback(peer.port()), WaitLimit::After(&cancel, 0));
    // The connect runs in the background; the raised flag ends its wait before it looks.
    EXPECT_EQ(cancelled.kind(), StatusKind::Cancelled);
    socket.Close().IgnoreError();
  }
}

TEST(Ipv4Text, DottedFormsOnlyBothWays) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t address;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x7f000001u},
      {"10.20.30.40", true, 0x0a141e28u},
      {"255.255.255.255", true, 0xffffffffu},
      {"256.1.1.1", false, 0},
      {"127.1", false, 0},
      {"localhost", false, 0},
      {"::1", false, 0},
      {"", false, 0},
      {"1.2.3.4 ", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0;
    EXPECT_EQ(ParseIpv4(c.text, address), c.valid);
    if (c.valid) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(FormatIpv4(address), c.text);
    }
  }
  EXPECT_TRUE(IsAddressLiteral("[::1]"));
  EXPECT_FALSE(IsAddressLiteral("example.invalid"));
}

}  // namespace
}  // namespace platform

/*
 * Exercises the patch server connection over real loopback sockets: a Listener plays the server,
 * and the test keeps the accepted socket as a raw peer that sends and receives bytes directly. The
 * connection is driven through Initialize, then Connect, Write, Read, IsReadable and Close, and
 * every test here calls Initialize before its first Connect. Several expectations depend on the
 * connection sending at most 4096 queued bytes per poll, with Write and IsReadable each doing one
 * poll. The cancel and time-out cases use a FaultEnv with a stalled listener and a slow name
 * lookup, and require Connect or the scanner to return well inside kPromptly.
 */
#include "patch/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "patch/network.h"
#include "patch/update_scanner.h"
#include "platform/fault_env.h"
#include "tests/support/recording_log.h"
#include "tests/support/stalled_network.h"
#include "tests/support/system_network.h"

using namespace patch;

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port: the far end of the connection.
class Listener {
 public:
  // sockaddr_in is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads back the chosen port. The backlog of 8 lets connects complete before Accept is called.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Stop sets fd_ to -1, so a listener already stopped is not closed twice.
  ~Listener() {
    if (fd_ != -1) close(fd_);
  }
  int port() const { return port_; }
  SocketAddress address() const { return SocketAddress("127.0.0.1", port_); }
  // Blocks until a connect is queued and answers the new socket, or -1 on failure.
  int Accept() { return accept(fd_, nullptr, nullptr); }
  // After this the port has no listener, so a later connect to it is refused;
  // ReconnectsAfterCloseAndAfterARefusal relies on that.
  void Stop() {
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Receives exactly n bytes (blocking) from a peer socket.
std::string ReceiveAll(int fd, size_t n) {
  // recv may return fewer bytes than asked, hence the loop; each call is capped at the bytes still
  // missing so nothing past n is consumed. A peer close or error ends it early with a shorter
  // string.
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

// Polls IsReadable the way the protocol layer does, for at most a few seconds.
bool WaitReadable(PatchServerConnection& c) {
  // 5000 tries of about 1 ms each bound the wait at roughly five seconds or more.
  for (int i = 0; i < 5000; ++i) {
    if (c.IsReadable()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// peer stays -1 until ConnectPeer accepts; tests that close it themselves reset it to -1 so
// TearDown does not close it again.
class ConnectionTest : public testing::Test {
 protected:
  void ConnectPeer() {
    connection.Initialize();
    ASSERT_TRUE(connection.Connect(listener.address()).ok());
    peer = listener.Accept();
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    if (peer != -1) close(peer);
  }
  Listener listener;
  // This fixture runs on the default platform env, while the stop tests below build their own
  // FaultEnv.
  PatchServerConnection connection{platform::Env::Default()};
  int peer = -1;
};

TEST_F(ConnectionTest, ExchangesBytesBothWays) {
  ConnectPeer();
  EXPECT_TRUE(connection.IsConnected());
  EXPECT_EQ(connection.Write("QUERY A 1\n\n", 11), 11);
  EXPECT_EQ(ReceiveAll(peer, 11), "QUERY A 1\n\n");

  char buffer[64];
  EXPECT_FALSE(connection.IsReadable());                 // nothing sent yet
  // A Read with nothing waiting answers 0 and leaves the link up; -1 is kept for a dropped
  // connection, as the later tests show.
  EXPECT_EQ(connection.Read(buffer, sizeof buffer), 0);  // would block: 0, still connected
  EXPECT_TRUE(connection.IsConnected());

  ASSERT_EQ(send(peer, "reply\n\n", 7, 0), 7);
  // The peer's bytes arrive asynchronously, so the test waits for readability before reading.
  ASSERT_TRUE(WaitReadable(connection));
  EXPECT_EQ(connection.Read(buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "reply\n\n");
}

TEST_F(ConnectionTest, ConnectWhileConnectedAnswersFalseAndKeepsTheLink) {
  ConnectPeer();
  Listener other;
  // The second listener's connection is never accepted; the failed Connect must leave the first
  // link working, which the write below proves.
  EXPECT_FALSE(connection.Connect(other.address()).ok());
  EXPECT_TRUE(connection.IsConnected());
  EXPECT_EQ(connection.Write("x", 1), 1);
  EXPECT_EQ(ReceiveAll(peer, 1), "x");
}

TEST_F(ConnectionTest, PeerCloseEndsTheConnection) {
  ConnectPeer();
  ASSERT_EQ(send(peer, "last", 4, 0), 4);
  close(peer);
  peer = -1;
  char buffer[16];
  ASSERT_TRUE(WaitReadable(connection));
  // The first readable event carries the 4 bytes sent before the close; the next one is the end of
  // stream.
  EXPECT_EQ(connection.Read(buffer, sizeof buffer), 4);  // data before the close still arrives
  ASSERT_TRUE(WaitReadable(connection));
  EXPECT_EQ(connection.Read(buffer, sizeof buffer), -1);
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(connection.DropReason().kind(), platform::StatusKind::Network);
  EXPECT_EQ(connection.DropReason().subject(), "127.0.0.1:" + std::to_string(listener.port()));
  // Once dropped, Write accepts nothing, Read stays at -1 and IsReadable stays false.
  EXPECT_EQ(connection.Write("x", 1), 0);
  EXPECT_EQ(connection.Read(buffer, sizeof buffer), -1);
  EXPECT_FALSE(connection.IsReadable());
}

TEST_F(ConnectionTest, PeerResetDropsTheConnection) {
  ConnectPeer();
  // l_onoff 1 with l_linger 0 makes close abort the connection rather than end it normally.
  linger hard{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(peer);  // sends RST
  peer = -1;
  char buffer[16];
  // The reset may show up in IsReadable or in Read, so both are polled until the link drops or
  // about five seconds pass.
  for (int i = 0; i < 5000 && connection.IsConnected(); ++i) {
    if (connection.IsReadable()) connection.Read(buffer, sizeof buffer);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(connection.DropReason().error(), platform::ErrnoError(ECONNRESET));
  EXPECT_EQ(connection.Read(buffer, sizeof buffer), -1);
}

TEST_F(ConnectionTest, LargeWriteLeavesInChunksOfAtMost4096PerPoll) {
  ConnectPeer();
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // Worked numbers: 5000 bytes queued, the write's poll sends 4096 and leaves 904, and the one
  // further poll sends those 904.
  EXPECT_EQ(connection.Write(data.data(), 5000), 5000);
  EXPECT_EQ(connection.GetPendingSize(), 5000u - 4096u);  // the write's own poll sent 4096
  connection.IsReadable();                                // the next poll sends the rest
  EXPECT_EQ(connection.GetPendingSize(), 0u);
  EXPECT_EQ(ReceiveAll(peer, 5000), data);
}

TEST_F(ConnectionTest, CloseFlushesQueuedBytes) {
  ConnectPeer();
  // Only 4096 bytes leave per poll, so nearly all of it is still queued when Close starts.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  ASSERT_EQ(connection.Write(data.data(), static_cast<int>(data.size())),
            static_cast<int>(data.size()));
  EXPECT_GT(connection.GetPendingSize(), 0u);
  std::string received;
  // A megabyte is more than the socket buffers hold, so the peer must read concurrently or Close
  // could not drain the queue before its flush limit.
  std::thread reader([&] { received = ReceiveAll(peer, data.size()); });
  connection.Close();
  reader.join();
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(connection.GetSocket().handle(), -1);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both megabyte strings.
  EXPECT_TRUE(received == data);
}

TEST(ConnectionCloseTest, StopsFlushingWhenThePeerStopsReading) {
  Listener listener;
  // A 200 ms flush limit is passed so Close gives up quickly once the peer stops reading.
  PatchServerConnection connection(platform::Env::Default(), /*closeFlushLimitMs=*/200);
  connection.Initialize();
  const int small = 4096;
  // The send buffer is shrunk on the handle made by Initialize, before Connect, so the queue backs
  // up sooner.
  setsockopt(connection.GetSocket().handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_TRUE(connection.Connect(listener.address()).ok());
  const int peer = listener.Accept();  // never reads
  // 4 << 20 is 4 MiB, far beyond both the 4096-byte send buffer and what the peer's receive buffer
  // takes.
  std::string data(4 << 20, 'x');      // far more than the socket buffers hold
  ASSERT_EQ(connection.Write(data.data(), static_cast<int>(data.size())),
            static_cast<int>(data.size()));
  connection.Close();
  // Close returned with bytes still queued, so it stopped at its limit instead of waiting for the
  // peer.
  EXPECT_GT(connection.GetPendingSize(), 0u);  // given up, not sent
  EXPECT_FALSE(connection.IsConnected());
  close(peer);
}

TEST_F(ConnectionTest, ReconnectsAfterCloseAndAfterARefusal) {
  // A refused connect keeps the object usable for a later attempt.
  Listener gone;
  // The address is taken before Stop so its port is known but has no listener, which yields
  // ECONNREFUSED.
  const SocketAddress refused = gone.address();
  gone.Stop();
  connection.Initialize();
  const platform::Status status = connection.Connect(refused);
  EXPECT_EQ(status.kind(), platform::StatusKind::Network);
  EXPECT_EQ(status.error(), platform::ErrnoError(ECONNREFUSED));
  EXPECT_EQ(status.subject(), "127.0.0.1:" + std::to_string(refused.port));
  EXPECT_FALSE(connection.IsConnected());
  ASSERT_TRUE(connection.Connect(listener.address()).ok());
  // The first peer goes into the fixture field so TearDown closes it; the second is closed by hand
  // below.
  peer = listener.Accept();
  connection.Close();
  EXPECT_FALSE(connection.IsConnected());
  // The same object connects again after Close, so Close leaves it reusable without another
  // Initialize.
  ASSERT_TRUE(connection.Connect(listener.address()).ok());
  const int second = listener.Accept();
  EXPECT_EQ(connection.Write("again", 5), 5);
  EXPECT_EQ(ReceiveAll(second, 5), "again");
  close(second);
}

TEST_F(ConnectionTest, UnresolvableAddressesAreRefused) {
  connection.Initialize();
  for (const SocketAddress& bad :
       {SocketAddress("", listener.port()), SocketAddress("127.0.0.1", 70000),
        SocketAddress("127.0.0.1", -1)}) {
    SCOPED_TRACE(std::string(bad.host) + ":" + std::to_string(bad.port));
    EXPECT_EQ(connection.Connect(bad).kind(), platform::StatusKind::BadData);
  }
  EXPECT_FALSE(connection.IsConnected());
}

// ---- waits that must not outlast a cancel ----

// Far below both the kernel's two minutes for an unanswered connect and the slow lookup's bound,
// far above what polling for the flag takes even on a loaded machine.
constexpr auto kPromptly = std::chrono::seconds(5);

// Each row picks what hangs, what ends the wait, and the status kind and errno that Connect must
// report.
struct StopCase {
  const char* name;
  bool slowLookup;  // else: a connect that hangs
  bool cancel;      // else: the time-out ends it
  platform::StatusKind kind;
  int error;
};

TEST(ConnectStopTest, CancelOrTimeOutEndsAHangingLookupOrConnect) {
  using platform::StatusKind;
  const StopCase cases[] = {
      {"connect, cancel", false, true, StatusKind::Cancelled, ECANCELED},
      {"connect, time-out", false, false, StatusKind::TimedOut, ETIMEDOUT},
      {"lookup, cancel", true, true, StatusKind::Cancelled, ECANCELED},
      {"lookup, time-out", true, false, StatusKind::TimedOut, ETIMEDOUT},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::StalledListener stalled;
    // Hangs checks that a connect to this listener really stalls; without that the case would
    // prove nothing.
    ASSERT_TRUE(stalled.Hangs());
    platform::FaultEnv env;
    std::unique_ptr<test_support::ScopedSlowNameLookup> lookup;
    if (c.slowLookup) lookup = std::make_unique<test_support::ScopedSlowNameLookup>(env);
    // The name patch.test goes through the slow lookup installed on env; the literal address skips
    // lookup and stalls in the connect.
    const SocketAddress target(c.slowLookup ? "patch.test" : "127.0.0.1", stalled.port());

    std::atomic<bool> cancel{false};
    std::thread canceller;
    if (c.cancel) {
      // The cancel is set once the lookup has started, or after 100 ms for the connect, so it
      // lands mid-wait.
      canceller = std::thread([&] {
        if (lookup) {
          lookup->WaitStarted();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        cancel = true;
      });
    }
    PatchServerConnection connection(env);
    connection.Initialize();
    const auto began = std::chrono::steady_clock::now();
    // Cancel cases pass 0 ms and rely on the flag; time-out cases pass 200 ms and never set the
    // flag.
    const platform::Status status =
        connection.Connect(target, WaitLimit::After(&cancel, c.cancel ? 0 : 200));
    const auto took = std::chrono::steady_clock::now() - began;
    if (canceller.joinable()) canceller.join();

    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(status.kind(), c.kind);
    EXPECT_EQ(status.error(), platform::ErrnoError(c.error));
    // A lookup failure names the host; a connect failure names the dotted address and port.
    EXPECT_EQ(status.subject(), c.slowLookup ? std::string("patch.test")
                                             : "127.0.0.1:" + std::to_string(stalled.port()));
    EXPECT_LT(took, kPromptly);
    // The lookup was left behind, not waited for.
    if (lookup) {
      // Ended at 0 means the lookup was still blocked when Connect returned.
      EXPECT_EQ(lookup->Ended(), 0);
    }
  }
}

TEST(ConnectStopTest, SlowLookupStillConnectsWhenItAnswersInTime) {
  Listener listener;
  platform::FaultEnv env;
  test_support::ScopedSlowNameLookup lookup(env);
  // Releasing only after WaitStarted makes Connect go through the slow path, which then answers
  // well inside the 20000 ms limit.
  std::thread release([&] {
    lookup.WaitStarted();
    lookup.Release();
  });
  PatchServerConnection connection(env);
  connection.Initialize();
  std::atomic<bool> cancel{false};
  EXPECT_TRUE(
      connection
          .Connect(SocketAddress("patch.test", listener.port()), WaitLimit::After(&cancel, 20000))
          .ok());
  release.join();
  EXPECT_TRUE(connection.IsConnected());
  const int peer = listener.Accept();
  EXPECT_GE(peer, 0);
  close(peer);
}

// The window's thread cancels the scanner on exit and waits for the run: the run must end while
// its patch server still neither answers the connect nor its name lookup.
TEST(ConnectStopTest, ScannerCancelEndsAQueryStuckInItsConnect) {
  // Both stall points are tried: the scanner's query hangs in the connect, or in the name lookup.
  for (const bool slowLookup : {false, true}) {
    SCOPED_TRACE(slowLookup ? "name lookup" : "connect");
    test_support::StalledListener stalled;
    ASSERT_TRUE(stalled.Hangs());
    platform::FaultEnv env;
    SystemNetwork network(env);
    std::unique_ptr<test_support::ScopedSlowNameLookup> lookup;
    if (slowLookup) lookup = std::make_unique<test_support::ScopedSlowNameLookup>(env);
    test_support::RecordingLog log;
    UpdateScanner scanner{env, network};
    scanner.SetLoggingHandler(&log);
    scanner.StartQueryPatchInfo(
        {"DEMO", slowLookup ? "patch.test" : "127.0.0.1", "Patcher.exe", stalled.port()});
    if (lookup) {
      ASSERT_TRUE(lookup->WaitStarted());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto began = std::chrono::steady_clock::now();
    scanner.Cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - began, kPromptly);
    // A zero wait succeeding means the run had already ended by the time Cancel returned.
    EXPECT_TRUE(scanner.WaitForRunEnd(std::chrono::milliseconds(0)));
    if (lookup) {
      EXPECT_EQ(lookup->Ended(), 0);
    }
    // A cancel is no failure of the server.
    EXPECT_NE(scanner.GetProgress().error, UpdateScanner::ERROR_CONNECT);
  }
}

// The copy writes at most 127 characters and a terminator even when the source field is filled to
// the last byte with no terminator.
TEST(SocketAddressTest, HostTextIsCutTo127Characters) {
  const std::string longHost(200, 'h');
  SocketAddress a(longHost, 38361);
  EXPECT_EQ(std::string(a.host), longHost.substr(0, 127));
  SocketAddress b = a;
  EXPECT_EQ(std::string(b.host), longHost.substr(0, 127));
  EXPECT_EQ(b.port, 38361);
  // A record whose field was filled to the last byte is still cut when copied.
  std::memset(a.host, 'z', sizeof a.host);
  b = a;
  EXPECT_EQ(std::string(b.host), std::string(127, 'z'));
}

TEST(ResolveAddressTest, LiteralsNamesAndTheReverse) {
  platform::Env& env = platform::Env::Default();
  platform::Ipv4Endpoint out;
  ASSERT_TRUE(ResolveAddress(env, SocketAddress("127.0.0.1", 3516), out).ok());
  EXPECT_EQ(out.port, 3516);
  EXPECT_EQ(out.address, 0x7f000001u);

  ASSERT_TRUE(ResolveAddress(env, SocketAddress("localhost", 80), out).ok());
  EXPECT_EQ(out.address, 0x7f000001u);

  SocketAddress back;
  // StoreAddress writes the endpoint back as dotted text and port, the reverse of ResolveAddress.
  StoreAddress(out, back);
  EXPECT_STREQ(back.host, "127.0.0.1");
  EXPECT_EQ(back.port, 80);

  // An empty host and port 65536 both fail to resolve.
  EXPECT_FALSE(ResolveAddress(env, SocketAddress("", 80), out).ok());
  EXPECT_FALSE(ResolveAddress(env, SocketAddress("127.0.0.1", 65536), out).ok());
}

TEST(ResolveAddressTest, CanonicalizeWritesTheDottedAddress) {
  platform::Env& env = platform::Env::Default();
  SocketAddress a("localhost", 38361);
  ASSERT_TRUE(CanonicalizeAddress(env, a).ok());
  EXPECT_STREQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 38361);

  SocketAddress empty("", 1);
  // On failure the host text is left as it was.
  EXPECT_FALSE(CanonicalizeAddress(env, empty).ok());
  EXPECT_STREQ(empty.host, "");
}

// ---- queue ----

TEST(PlainQueueTest, PushGrowsToExactlyTheSizeNeeded) {
  // Alloc reserves 4, pushing 10 grows capacity to exactly 10, and pushing 2 more grows it to
  // exactly 12 with no spare room.
  PlainQueue q;
  q.Alloc(nullptr, 4);
  EXPECT_EQ(q.Push("0123456789", 10), 10u);
  EXPECT_EQ(q.GetCapacity(), 10u);
  EXPECT_EQ(q.GetSize(), 10u);
  EXPECT_EQ(q.GetFreeSize(), 0u);
  EXPECT_EQ(q.Push("ab", 2), 2u);
  EXPECT_EQ(q.GetCapacity(), 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q.GetBuffer()), 12), "0123456789ab");
  EXPECT_EQ(q.Push("x", 0), 0u);
}

TEST(PlainQueueTest, PeekAndPop) {
  PlainQueue q;
  // Pop takes bytes from the front; Peek copies without removing, both clamped to the held size.
  q.Alloc(nullptr, 16);
  q.Push("abcdef", 6);
  EXPECT_EQ(q.Pop(nullptr, 3), 3u);  // null destination discards
  EXPECT_EQ(q.GetSize(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q.GetBuffer()), 3), "def");

  char out[8] = {};
  EXPECT_EQ(q.Peek(out, 8), 3u);  // above the held size: the held size
  EXPECT_EQ(std::string(out, 3), "def");
  EXPECT_EQ(q.GetSize(), 3u);
  EXPECT_EQ(q.Pop(out, 100), 3u);
  EXPECT_EQ(q.GetSize(), 0u);
  EXPECT_EQ(q.Pop(out, 1), 0u);
}

TEST(PlainQueueTest, CapacityAndSizeControls) {
  PlainQueue q;
  q.Alloc(nullptr, 8);
  q.Push("abcd", 4);
  // Capacity below the 4 held bytes is refused; Grow then adds 28 to 100, giving 128.
  EXPECT_FALSE(q.SetCapacity(3));  // below the held size
  EXPECT_TRUE(q.SetCapacity(100));
  EXPECT_EQ(q.GetCapacity(), 100u);
  EXPECT_TRUE(q.Grow(28));
  EXPECT_EQ(q.GetCapacity(), 128u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q.GetBuffer()), 4), "abcd");
  // SetSize cannot exceed the 128 capacity but may shrink the content, here from 4 bytes to "ab".
  EXPECT_FALSE(q.SetSize(129));
  EXPECT_TRUE(q.SetSize(2));
  EXPECT_EQ(q.GetSize(), 2u);
  EXPECT_EQ(q.Push(nullptr, 3), 3u);  // room made, zero-filled
  EXPECT_EQ(std::memcmp(q.GetBuffer(), "ab\0\0\0", 5), 0);
  // Clear empties the content but keeps the capacity and a single segment.
  EXPECT_TRUE(q.Clear());
  EXPECT_EQ(q.GetSize(), 0u);
  EXPECT_EQ(q.GetCapacity(), 128u);
  EXPECT_EQ(q.GetSegmentCount(), 1);
}

// An allocator with a budget: the queue must fail cleanly when memory runs out.
class ScarceAllocator : public QueueAllocator {
 public:
  // The budget limits each single request, not the total; a request over it makes Alloc or Realloc
  // answer null.
  explicit ScarceAllocator(size_t budget) : budget_(budget) {}
  void* Alloc(size_t n) override { return n <= budget_ ? QueueAllocator::Alloc(n) : nullptr; }
  void* Realloc(void* p, size_t n) override {
    return n <= budget_ ? QueueAllocator::Realloc(p, n) : nullptr;
  }

 private:
  size_t budget_;
};

TEST(PlainQueueTest, WithoutMemory) {
  ScarceAllocator scarce(16);
  PlainQueue q;
  try {
    // A first allocation over the budget throws ConnectionException instead of returning.
    q.Alloc(&scarce, 32);
    FAIL() << "Alloc returned";
  } catch (const ConnectionException& e) {
    EXPECT_STREQ(e.what(), "XPlainQueue::Alloc() error!");
  }
  q.Alloc(&scarce, 8);
  // Ten bytes fit the 16-byte budget; the second push would need 20, so it takes nothing and the
  // first ten stay intact.
  EXPECT_EQ(q.Push("0123456789", 10), 10u);
  EXPECT_EQ(q.Push("0123456789", 10), 0u);  // 20 bytes are beyond the budget: nothing taken
  EXPECT_EQ(q.GetSize(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q.GetBuffer()), 10), "0123456789");
  // Growing to 110 and setting capacity 100 both exceed the budget, so the capacity stays at 10.
  EXPECT_FALSE(q.Grow(100));
  EXPECT_FALSE(q.SetCapacity(100));
  EXPECT_EQ(q.GetCapacity(), 10u);
}

TEST(DummyCipherTest, CopiesOnlyBetweenDistinctBuffers) {
  PlainCipher cipher;
  char out[4] = {'-', '-', '-', '-'};
  // Encrypt and Decrypt copy the given number of bytes from source to destination; a 2-byte
  // Decrypt replaces only the first two, giving "wxcd".
  cipher.Encrypt("abcd", out, 4, 0);
  EXPECT_EQ(std::string(out, 4), "abcd");
  cipher.Decrypt("wxyz", out, 2, 0);
  EXPECT_EQ(std::string(out, 4), "wxcd");
  cipher.Encrypt(out, out, 4, 0);       // in place: unchanged
  cipher.Encrypt(nullptr, out, 4, 0);   // null source: nothing
  cipher.Encrypt("zz", nullptr, 2, 0);  // null destination: nothing
  EXPECT_EQ(std::string(out, 4), "wxcd");
}

}  // namespace

// An IPv4 TCP socket for the patch-server connection: a connect that runs in the background and
// can be cancelled, a readiness poll that never waits, and a send and a receive that never block.
//
// What a caller may rely on:
// - Every failure comes back as a Status whose number is the errno captured at the failing call
//   and whose subject is the peer ("address:port"); kinds: Network (the call failed), TimedOut
//   and Cancelled (a connect stopped by its WaitLimit).
// - Send and Receive answer ok with 0 bytes when the socket would block; Receive answers Network
//   when the peer has closed (no error number: nothing failed on this side).
// - One object belongs to one thread; the destructor closes the handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

// What ends a wait before its result: a raised cancel flag (none when null) or the deadline.
struct WaitLimit {
  using Clock = std::chrono::steady_clock;
  const std::atomic<bool>* cancel = nullptr;
  Clock::time_point deadline = Clock::time_point::max();

  // `timeoutMs` from now; 0 or less: no deadline.
  static WaitLimit After(const std::atomic<bool>* cancel, int timeoutMs);
  bool Cancelled() const { return cancel != nullptr && cancel->load(); }
  bool Expired() const { return Clock::now() >= deadline; }
  bool HasDeadline() const { return deadline != Clock::time_point::max(); }
  // How long the next wait may be: `sliceMs` at most, less when the deadline is nearer.
  int NextWaitMs(int sliceMs) const;
};

// An IPv4 address and a port, both in host order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// A dotted IPv4 literal ("127.0.0.1"); false for anything else (names, IPv6, partial forms).
bool ParseIpv4(std::string_view text, uint32_t& address);
// The dotted form of `address`.
std::string FormatIpv4(uint32_t address);
// "a.b.c.d:port".
std::string EndpointText(const Ipv4Endpoint& endpoint);
// A numeric IPv4 address, or a numeric IPv6 address in brackets: a host that needs no look-up.
bool IsAddressLiteral(const std::string& host);

// The system's address families, as Env::LookUpName takes them.
int AnyAddressFamily();
int Ipv4AddressFamily();

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // A new IPv4 TCP socket (kept when one is open already).
  Status Create();
  // Closes the handle; on failure the handle is kept.
  Status Close();
  bool IsOpen() const { return handle_ != -1; }
  int handle() const { return handle_; }

  // Connects to `peer`, polling every few milliseconds so that `limit` (cancel flag or
  // deadline) ends the wait at once. Cancelled, TimedOut or Network on failure.
  Status Connect(const Ipv4Endpoint& peer, const WaitLimit& limit);

  // One readiness poll with a zero time-out. `readable` also reports a peer's close (a Receive
  // then sees it). Network when the poll fails or the socket is in error.
  Status Poll(bool& readable, bool& writable);
  // Waits until the socket can take bytes, at most `ms`.
  void WaitWritable(int ms);
  // Waits at most `ms` for bytes (or the peer's close, or an error) to arrive, and also for room
  // to send when `forSending`; true when the socket became ready before the time was up.
  bool WaitReady(int ms, bool forSending);
  // Sends once what the socket takes now; `sent` 0 when it would block.
  Status Send(const void* data, size_t size, size_t& sent);
  // Receives once up to `size` bytes; `received` 0 when nothing is there yet.
  Status Receive(void* buffer, size_t size, size_t& received);

 private:
  int handle_ = -1;
  std::string peer_;  // for the statuses, set by Connect
};

}  // namespace platform

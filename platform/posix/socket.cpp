/*
 * Plain IPv4 TCP on a non-blocking socket: Connect starts the connection and polls it while
 * checking the WaitLimit's cancel and expiry, and Send and Receive never block, answering Ok with
 * 0 bytes when nothing can move. Each failure becomes a Status naming peer_, which Connect sets.
 * Poll, WaitWritable and WaitReady let callers wait for readiness between those calls. Helpers
 * convert IPv4 addresses between text and host-order numbers and recognise address literals.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// How often a connect looks at its cancel flag.
constexpr int kCancelSliceMs = 10;

// Every socket failure is tagged Network and names the peer.
Status NetworkFailure(int error, const std::string& peer, const char* context) {
  return Status::Failure(StatusKind::Network, ErrnoError(error), peer, context);
}

}  // namespace

bool ParseIpv4(std::string_view text, uint32_t& address) {
  // INET_ADDRSTRLEN includes the terminator, so text this long cannot be an IPv4 address; the copy
  // supplies the NUL inet_pton needs.
  if (text.empty() || text.size() >= INET_ADDRSTRLEN) return false;
  const std::string copy(text);
  in_addr raw{};
  if (inet_pton(AF_INET, copy.c_str(), &raw) != 1) return false;
  address = ntohl(raw.s_addr);
  return true;
}

std::string FormatIpv4(uint32_t address) {
  in_addr raw{};
  raw.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &raw, text, sizeof text) == nullptr) return {};
  return text;
}

Status TcpSocket::Create() {
  // A socket that is already open is kept.
  if (handle_ != -1) return Status::Ok();
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle == -1) return NetworkFailure(errno, peer_, "socket");
  handle_ = handle;
  return Status::Ok();
}

Status TcpSocket::Close() {
  if (handle_ == -1) return Status::Ok();
  // Linux releases the descriptor even when close reports EINTR; retrying would close a
  // descriptor another thread may have been given meanwhile.
  if (::close(handle_) != 0 && errno != EINTR) return NetworkFailure(errno, peer_, "close");
  // Any error other than EINTR returns before this, leaving the descriptor recorded.
  handle_ = -1;
  return Status::Ok();
}

Status TcpSocket::Connect(const Ipv4Endpoint& peer, const WaitLimit& limit) {
  // Set first so that every failure below names this peer.
  peer_ = EndpointText(peer);
  if (handle_ == -1) {
    if (Status s = Create(); !s.ok()) return s;
  }
  // The connect runs in the background and is polled, so that a cancel need not wait for the
  // kernel to give up on a peer that never answers. Every later call polls or passes
  // MSG_DONTWAIT anyway.
  const int flags = ::fcntl(handle_, F_GETFL);
  if (flags == -1 || ::fcntl(handle_, F_SETFL, flags | O_NONBLOCK) == -1) {
    return NetworkFailure(errno, peer_, "connect");
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(peer.port);
  target.sin_addr.s_addr = htonl(peer.address);
  // The connection can complete at once, for example to a local peer.
  if (::connect(handle_, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    return Status::Ok();
  }
  // After EINTR the connection goes on in the background, so it is polled like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return NetworkFailure(errno, peer_, "connect");
  for (;;) {
    // Cancel and expiry are checked before each poll, and each poll is bounded by NextWaitMs with
    // the 10 ms slice.
    if (limit.Cancelled()) {
      return Status::Failure(StatusKind::Cancelled, ErrnoError(ECANCELED), peer_, "connect");
    }
    if (limit.Expired()) {
      return Status::Failure(StatusKind::TimedOut, ErrnoError(ETIMEDOUT), peer_, "connect");
    }
    pollfd p{handle_, POLLOUT, 0};
    const int rc = ::poll(&p, 1, limit.NextWaitMs(kCancelSliceMs));
    if (rc < 0 && errno != EINTR) return NetworkFailure(errno, peer_, "connect");
    // Writable means the connection attempt has finished, with either outcome.
    if (rc > 0) break;
  }
  int error = 0;
  socklen_t len = sizeof error;
  // SO_ERROR holds that outcome: 0 for a connection, otherwise the error it failed with.
  if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
    return NetworkFailure(errno, peer_, "connect");
  }
  if (error != 0) return NetworkFailure(error, peer_, "connect");
  return Status::Ok();
}

Status TcpSocket::Poll(bool& readable, bool& writable) {
  readable = false;
  writable = false;
  if (handle_ == -1) return Status::Ok();
  pollfd p{handle_, POLLIN | POLLOUT, 0};
  // A zero timeout only samples the state; EINTR then reads as nothing ready.
  const int rc = ::poll(&p, 1, 0);
  if (rc < 0) {
    if (errno == EINTR) return Status::Ok();
    return NetworkFailure(errno, peer_, "poll");
  }
  if (rc == 0) return Status::Ok();
  // The pending socket error becomes the failure, or getsockopt's own errno when that fails.
  if (p.revents & (POLLERR | POLLNVAL)) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    return NetworkFailure(error, peer_, "poll");
  }
  writable = (p.revents & POLLOUT) != 0;
  // A peer's close shows as POLLHUP without POLLIN on some kernels: Receive then sees it.
  readable = (p.revents & (POLLIN | POLLHUP)) != 0;
  return Status::Ok();
}

void TcpSocket::WaitWritable(int ms) {
  if (handle_ == -1) return;
  pollfd p{handle_, POLLOUT, 0};
  ::poll(&p, 1, ms);
}

bool TcpSocket::WaitReady(int ms, bool forSending) {
  if (handle_ == -1) return false;
  // POLLIN is always asked for, so a wait for sending also ends when data or a close arrives.
  pollfd p{handle_, static_cast<short>(POLLIN | (forSending ? POLLOUT : 0)), 0};
  return ::poll(&p, 1, ms) > 0;
}

Status TcpSocket::Send(const void* data, size_t size, size_t& sent) {
  sent = 0;
  // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE.
  const ssize_t n = ::send(handle_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    sent = static_cast<size_t>(n);
    return Status::Ok();
  }
  // A full send buffer is not a failure: Ok with `sent` 0, to be tried again.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Status::Ok();
  return NetworkFailure(errno, peer_, "send");
}

Status TcpSocket::Receive(void* buffer, size_t size, size_t& received) {
  received = 0;
  const ssize_t n = ::recv(handle_, buffer, size, MSG_DONTWAIT);
  if (n > 0) {
    received = static_cast<size_t>(n);
    return Status::Ok();
  }
  // An orderly close by the peer is reported as a Network failure with error 0.
  if (n == 0) return Status::Failure(StatusKind::Network, ErrnoError(0), peer_, "closed by peer");
  // No data yet: Ok with `received` 0.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Status::Ok();
  return NetworkFailure(errno, peer_, "receive");
}

bool IsAddressLiteral(const std::string& host) {
  // Sized for an IPv6 address, the larger of the two.
  unsigned char raw[16];
  if (inet_pton(AF_INET, host.c_str(), raw) == 1) return true;
  // IPv6 is accepted only in brackets, as in "[::1]"; "::1" alone is not a literal here.
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), raw) == 1;
}

// AF_UNSPEC lets a lookup give addresses of any family.
int AnyAddressFamily() { return AF_UNSPEC; }

int Ipv4AddressFamily() { return AF_INET; }

}  // namespace platform

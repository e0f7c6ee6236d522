// The patch-server socket over Winsock. A SOCKET is a kernel handle, whose value fits the int the
// portable interface keeps (64-bit Windows keeps handles to 32 significant bits); INVALID_SOCKET
// reads as -1 there. Sockets are made non-inheritable, so that a started game client holds none.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"
#include "platform/windows/winsock.h"

namespace platform {

namespace win {

int StartWinsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started;
}

}  // namespace win

namespace {

// How often a connect looks at its cancel flag.
constexpr int kCancelSliceMs = 10;

SOCKET AsSocket(int handle) { return static_cast<SOCKET>(static_cast<intptr_t>(handle)); }

Status NetworkFailure(int error, const std::string& peer, const char* context) {
  return Status::Failure(StatusKind::Network, ErrnoError(error), peer, context);
}

int SocketError(SOCKET socket) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return ::WSAGetLastError();
  return error;
}

}  // namespace

bool ParseIpv4(std::string_view text, uint32_t& address) {
  if (text.empty() || text.size() >= INET_ADDRSTRLEN) return false;
  if (win::StartWinsock() != 0) return false;
  const std::string copy(text);
  in_addr raw{};
  if (::inet_pton(AF_INET, copy.c_str(), &raw) != 1) return false;
  address = ntohl(raw.s_addr);
  return true;
}

std::string FormatIpv4(uint32_t address) {
  if (win::StartWinsock() != 0) return {};
  in_addr raw{};
  raw.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &raw, text, sizeof text) == nullptr) return {};
  return text;
}

Status TcpSocket::Create() {
  if (handle_ != -1) return Status::Ok();
  if (const int rc = win::StartWinsock(); rc != 0) return NetworkFailure(rc, peer_, "socket");
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return NetworkFailure(::WSAGetLastError(), peer_, "socket");
  handle_ = static_cast<int>(static_cast<intptr_t>(socket));
  return Status::Ok();
}

Status TcpSocket::Close() {
  if (handle_ == -1) return Status::Ok();
  if (::closesocket(AsSocket(handle_)) != 0)
    return NetworkFailure(::WSAGetLastError(), peer_, "close");
  handle_ = -1;
  return Status::Ok();
}

Status TcpSocket::Connect(const Ipv4Endpoint& peer, const WaitLimit& limit) {
  peer_ = EndpointText(peer);
  if (handle_ == -1) {
    if (Status s = Create(); !s.ok()) return s;
  }
  const SOCKET socket = AsSocket(handle_);
  // Non-blocking from here on: the connect is polled so that a cancel need not wait for the
  // system to give up on a peer, and every later send and receive returns at once.
  u_long nonBlocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0)
    return NetworkFailure(::WSAGetLastError(), peer_, "connect");
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(peer.port);
  target.sin_addr.s_addr = htonl(peer.address);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
    return Status::Ok();
  if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK)
    return NetworkFailure(error, peer_, "connect");
  for (;;) {
    if (limit.Cancelled())
      return Status::Failure(StatusKind::Cancelled, ErrnoError(ERROR_CANCELLED), peer_, "connect");
    if (limit.Expired())
      return Status::Failure(StatusKind::TimedOut, ErrnoError(WSAETIMEDOUT), peer_, "connect");
    // select, not WSAPoll: a refused connect shows in the exception set, which WSAPoll did not
    // report on some Windows versions.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    const int waitMs = limit.NextWaitMs(kCancelSliceMs);
    timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
    const int rc = ::select(0, nullptr, &writable, &failed, &wait);
    if (rc == SOCKET_ERROR) return NetworkFailure(::WSAGetLastError(), peer_, "connect");
    if (rc > 0) break;
  }
  if (const int error = SocketError(socket); error != 0)
    return NetworkFailure(error, peer_, "connect");
  return Status::Ok();
}

Status TcpSocket::Poll(bool& readable, bool& writable) {
  readable = false;
  writable = false;
  if (handle_ == -1) return Status::Ok();
  WSAPOLLFD p{AsSocket(handle_), POLLRDNORM | POLLWRNORM, 0};
  const int rc = ::WSAPoll(&p, 1, 0);
  if (rc == SOCKET_ERROR) return NetworkFailure(::WSAGetLastError(), peer_, "poll");
  if (rc == 0) return Status::Ok();
  if (p.revents & (POLLERR | POLLNVAL))
    return NetworkFailure(SocketError(AsSocket(handle_)), peer_, "poll");
  writable = (p.revents & POLLWRNORM) != 0;
  // A peer's close shows as POLLHUP: Receive then sees it.
  readable = (p.revents & (POLLRDNORM | POLLHUP)) != 0;
  return Status::Ok();
}

void TcpSocket::WaitWritable(int ms) {
  if (handle_ == -1) return;
  WSAPOLLFD p{AsSocket(handle_), POLLWRNORM, 0};
  ::WSAPoll(&p, 1, ms);
}

bool TcpSocket::WaitReady(int ms, bool forSending) {
  if (handle_ == -1) return false;
  WSAPOLLFD p{AsSocket(handle_), static_cast<SHORT>(POLLRDNORM | (forSending ? POLLWRNORM : 0)), 0};
  return ::WSAPoll(&p, 1, ms) > 0;
}

Status TcpSocket::Send(const void* data, size_t size, size_t& sent) {
  sent = 0;
  // send takes an int count: a larger piece goes in parts, as a short send would anyway.
  const int count = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
  const int n = ::send(AsSocket(handle_), static_cast<const char*>(data), count, 0);
  if (n >= 0) {
    sent = static_cast<size_t>(n);
    return Status::Ok();
  }
  if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK)
    return NetworkFailure(error, peer_, "send");
  return Status::Ok();
}

Status TcpSocket::Receive(void* buffer, size_t size, size_t& received) {
  received = 0;
  const int count = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
  const int n = ::recv(AsSocket(handle_), static_cast<char*>(buffer), count, 0);
  if (n > 0) {
    received = static_cast<size_t>(n);
    return Status::Ok();
  }
  if (n == 0) return Status::Failure(StatusKind::Network, ErrnoError(0), peer_, "closed by peer");
  if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK)
    return NetworkFailure(error, peer_, "receive");
  return Status::Ok();
}

bool IsAddressLiteral(const std::string& host) {
  if (win::StartWinsock() != 0) return false;
  unsigned char raw[16];
  if (::inet_pton(AF_INET, host.c_str(), raw) == 1) return true;
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), raw) == 1;
}

int AnyAddressFamily() { return AF_UNSPEC; }

int Ipv4AddressFamily() { return AF_INET; }

}  // namespace platform

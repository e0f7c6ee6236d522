#include "patch/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace patch {

// ---- SocketAddress ------------------------------------------------------------------------

SocketAddress::SocketAddress() : port(0) { std::memset(host, 0, sizeof host); }

SocketAddress::SocketAddress(std::string_view hostText, int32_t portNumber) : port(portNumber) {
  SetHost(hostText);
}

SocketAddress::SocketAddress(const SocketAddress& other) : port(other.port) {
  SetHost(std::string_view(other.host, strnlen(other.host, kHostSize - 1)));
}

SocketAddress& SocketAddress::operator=(const SocketAddress& other) {
  if (this != &other) {
    port = other.port;
    SetHost(std::string_view(other.host, strnlen(other.host, kHostSize - 1)));
  }
  return *this;
}

void SocketAddress::SetHost(std::string_view hostText) {
  std::memset(host, 0, sizeof host);
  const size_t n = hostText.size() < kHostSize - 1 ? hostText.size() : kHostSize - 1;
  std::memcpy(host, hostText.data(), n);
}

// ---- Address resolution -------------------------------------------------------------------

namespace {

// The first IPv4 address the name lookup gives for `host`.
bool LookUpIpv4(const char* host, in_addr& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      ok = true;
      break;
    }
  }
  freeaddrinfo(found);
  return ok;
}

}  // namespace

bool ResolveAddress(const SocketAddress& address, sockaddr_in& out) {
  // A port outside 16 bits would be cut silently into another port.
  if (address.port < 0 || address.port > 65535) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(address.port));
  const std::string host(address.host, strnlen(address.host, SocketAddress::kHostSize - 1));
  if (host.empty()) return false;
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  return LookUpIpv4(host.c_str(), out.sin_addr);
}

void StoreAddress(const sockaddr_in& in, SocketAddress& out) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) text[0] = '\0';
  out.SetHost(text);
  out.port = ntohs(in.sin_port);
}

bool CanonicalizeAddress(SocketAddress& address) {
  const std::string host(address.host, strnlen(address.host, SocketAddress::kHostSize - 1));
  if (host.empty()) return false;
  in_addr found{};
  if (!LookUpIpv4(host.c_str(), found)) return false;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &found, text, sizeof text) == nullptr) return false;
  address.SetHost(text);
  return true;
}

// ---- Queues -------------------------------------------------------------------------------

void* QueueAllocator::Alloc(size_t n) { return std::malloc(n); }
void* QueueAllocator::Realloc(void* p, size_t n) { return std::realloc(p, n); }
void QueueAllocator::Free(void* p) { std::free(p); }

QueueAllocator* QueueAllocator::Instance() {
  static QueueAllocator instance;
  return &instance;
}

PlainQueue::~PlainQueue() {
  if (m_buffer != nullptr) m_allocator->Free(m_buffer);
}

void PlainQueue::Alloc(QueueAllocator* allocator, size_t capacity) {
  if (m_buffer != nullptr) m_allocator->Free(m_buffer);
  m_buffer = nullptr;
  m_size = 0;
  m_capacity = 0;
  m_allocator = allocator != nullptr ? allocator : QueueAllocator::Instance();
  if (capacity == 0) return;
  m_buffer = static_cast<uint8_t*>(m_allocator->Alloc(capacity));
  if (m_buffer == nullptr) throw ConnectionException("XPlainQueue::Alloc() error!");
  m_capacity = capacity;
}

bool PlainQueue::Reallocate(size_t capacity) {
  if (m_allocator == nullptr) m_allocator = QueueAllocator::Instance();
  if (capacity == 0) {
    if (m_buffer != nullptr) m_allocator->Free(m_buffer);
    m_buffer = nullptr;
    m_capacity = 0;
    return true;
  }
  void* grown = m_allocator->Realloc(m_buffer, capacity);
  if (grown == nullptr) return false;  // the old buffer stays valid
  m_buffer = static_cast<uint8_t*>(grown);
  m_capacity = capacity;
  return true;
}

size_t PlainQueue::Push(const void* data, size_t length) {
  if (length == 0) return 0;
  if (length > SIZE_MAX - m_size) return 0;
  if (m_capacity - m_size < length && !Reallocate(m_size + length)) return 0;
  if (data != nullptr) {
    std::memcpy(m_buffer + m_size, data, length);
  } else {
    std::memset(m_buffer + m_size, 0, length);  // never hand out stale bytes
  }
  m_size += length;
  return length;
}

size_t PlainQueue::Peek(void* destination, size_t length) {
  const size_t n = m_size < length ? m_size : length;
  if (destination != nullptr && n != 0) std::memcpy(destination, m_buffer, n);
  return n;
}

size_t PlainQueue::Pop(void* destination, size_t length) {
  const size_t n = Peek(destination, length);
  if (n != 0 && n < m_size) std::memmove(m_buffer, m_buffer + n, m_size - n);
  m_size -= n;
  return n;
}

bool PlainQueue::Clear() {
  m_size = 0;
  return true;
}

bool PlainQueue::Grow(size_t n) {
  if (n > SIZE_MAX - m_capacity) return false;
  return Reallocate(m_capacity + n);
}

bool PlainQueue::SetCapacity(size_t n) {
  if (n < m_size) return false;
  return Reallocate(n);
}

bool PlainQueue::SetSize(size_t n) {
  if (n > m_capacity) return false;
  m_size = n;
  return true;
}

// ---- Ciphers ------------------------------------------------------------------------------

void PlainCipher::Encrypt(const void* source, void* destination, size_t length, int) {
  if (source != destination && source != nullptr && destination != nullptr && length != 0) {
    std::memmove(destination, source, length);
  }
}

void PlainCipher::Decrypt(const void* source, void* destination, size_t length, int reserved) {
  Encrypt(source, destination, length, reserved);
}

// ---- Sockets ------------------------------------------------------------------------------

bool Socket::Create() {
  if (m_handle != -1) return true;
  m_handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return m_handle != -1;
}

bool Socket::CloseSocket() {
  if (m_handle == -1) return true;
  // Linux releases the descriptor even when close reports EINTR; retrying would close a
  // descriptor another thread may have been given meanwhile.
  if (::close(m_handle) != 0 && errno != EINTR) return false;
  m_handle = -1;
  return true;
}

// ---- PatchServerConnection ----------------------------------------------------------------

PatchServerConnection::PatchServerConnection(int closeFlushLimitMs)
    : m_closeFlushLimitMs(closeFlushLimitMs) {
  m_socket.Create();
}

PatchServerConnection::~PatchServerConnection() {
  delete m_sendCipher;
  delete m_recvCipher;
  delete m_sendQueue;
  m_socket.CloseSocket();
}

void PatchServerConnection::Initialize() {
  if (m_sendCipher == nullptr) m_sendCipher = new PlainCipher;
  if (m_recvCipher == nullptr) m_recvCipher = new PlainCipher;
  if (m_sendQueue == nullptr) {
    auto* queue = new PlainQueue;
    try {
      queue->Alloc(QueueAllocator::Instance(), kQueueCapacity);
    } catch (...) {
      delete queue;
      throw;
    }
    m_sendQueue = queue;
  }
}

bool PatchServerConnection::Connect(const SocketAddress& address) {
  if (m_connected) return false;
  // A socket that has seen a connect (failed, or connected and dropped since) cannot be
  // connected again portably: start over with a fresh one.
  if (m_socketUsed) {
    m_socket.CloseSocket();
    m_socketUsed = false;
  }
  if (m_socket.GetHandle() == -1 && !m_socket.Create()) return false;
  sockaddr_in target{};
  if (!ResolveAddress(address, target)) return false;
  m_socketUsed = true;
  int rc =
      ::connect(m_socket.GetHandle(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  if (rc != 0 && errno == EINTR) {
    // The connect goes on in the background: wait for it like a blocking connect would.
    pollfd p{m_socket.GetHandle(), POLLOUT, 0};
    while ((rc = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t len = sizeof error;
    rc = (rc == 1 && getsockopt(m_socket.GetHandle(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
          error == 0)
             ? 0
             : -1;
  }
  if (rc != 0) return false;
  m_readable = false;
  m_connected = true;
  return true;
}

void PatchServerConnection::Pump() {
  m_readable = false;
  const int handle = m_socket.GetHandle();
  if (handle == -1) return;
  pollfd p{handle, POLLIN | POLLOUT, 0};
  const int rc = ::poll(&p, 1, 0);
  if (rc < 0) {
    if (errno != EINTR) m_connected = false;
    return;
  }
  if (rc == 0) return;
  if (p.revents & (POLLERR | POLLNVAL)) {
    m_connected = false;
    return;
  }
  if (m_sendQueue != nullptr && m_sendQueue->GetSize() != 0 && (p.revents & POLLOUT)) {
    uint8_t chunk[kSendChunk];
    const size_t n = m_sendQueue->Peek(chunk, sizeof chunk);
    const ssize_t sent = ::send(handle, chunk, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) m_connected = false;
    } else {
      m_sendQueue->Pop(nullptr, static_cast<size_t>(sent));
    }
  }
  // A peer's close shows as POLLHUP without POLLIN on some kernels: Read then sees it.
  m_readable = (p.revents & (POLLIN | POLLHUP)) != 0;
}

void PatchServerConnection::Close() {
  using Clock = std::chrono::steady_clock;
  auto lastProgress = Clock::now();
  while (m_connected && m_sendQueue != nullptr && m_sendQueue->GetSize() != 0) {
    const size_t before = m_sendQueue->GetSize();
    Pump();
    if (m_sendQueue->GetSize() < before) {
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > std::chrono::milliseconds(m_closeFlushLimitMs)) {
      break;
    } else {
      // Wait for room instead of spinning; the poll itself still has a zero time-out.
      pollfd p{m_socket.GetHandle(), POLLOUT, 0};
      ::poll(&p, 1, 1);
    }
  }
  m_connected = false;
  m_readable = false;
  m_socket.CloseSocket();
  m_socketUsed = false;
}

int PatchServerConnection::Write(const void* data, int size) {
  if (!m_connected || size <= 0 || data == nullptr) return 0;
  if (m_sendQueue == nullptr || m_sendCipher == nullptr) Initialize();
  const size_t n = static_cast<size_t>(size);
  uint8_t small[kSendChunk];
  std::vector<uint8_t> large;
  uint8_t* copy = small;
  if (n >= kSendChunk) {
    large.resize(n);
    copy = large.data();
  }
  m_sendCipher->Encrypt(data, copy, n, 0);
  const size_t queued = m_sendQueue->Push(copy, n);
  Pump();
  return static_cast<int>(queued);
}

bool PatchServerConnection::IsReadable() {
  if (!m_connected) return false;
  Pump();
  return m_connected && m_readable;
}

int PatchServerConnection::Read(void* buffer, int size) {
  if (!m_connected) return -1;
  if (buffer == nullptr || size <= 0) return 0;
  const ssize_t got = ::recv(m_socket.GetHandle(), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  if (got > 0) {
    if (m_recvCipher != nullptr) m_recvCipher->Decrypt(buffer, buffer, static_cast<size_t>(got), 0);
    return static_cast<int>(got);
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  m_connected = false;  // orderly close by the peer, or a failure
  return -1;
}

size_t PatchServerConnection::GetPendingSize() const {
  return m_sendQueue != nullptr ? m_sendQueue->GetSize() : 0;
}

}  // namespace patch

#include "patch/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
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

// ---- Waits and name lookups ----------------------------------------------------------------

WaitLimit WaitLimit::After(const std::atomic<bool>* cancel, int timeoutMs) {
  WaitLimit limit;
  limit.cancel = cancel;
  if (timeoutMs > 0) limit.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  return limit;
}

int WaitLimit::NextWaitMs(int sliceMs) const {
  if (deadline == Clock::time_point::max()) return sliceMs;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left < sliceMs ? static_cast<int>(left) : sliceMs;
}

namespace {

// How often a wait looks at the cancel flag.
constexpr int kCancelSliceMs = 10;

bool SystemLookup(const std::string& host, int family, std::vector<std::string>& addresses) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    if (raw == nullptr || inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  freeaddrinfo(found);
  return !addresses.empty();
}

std::mutex g_lookupMutex;
std::shared_ptr<const NameLookup> g_lookup;  // null: SystemLookup

std::shared_ptr<const NameLookup> CurrentLookup() {
  std::lock_guard<std::mutex> lock(g_lookupMutex);
  return g_lookup;
}

// One lookup's result, shared by the thread that runs it and the caller that may leave it.
struct LookupSlot {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool found = false;
  std::vector<std::string> addresses;
};

bool LookUpIpv4(const std::string& host, in_addr& out, const WaitLimit& limit) {
  std::vector<std::string> addresses;
  if (LookUpHost(host, AF_INET, addresses, limit) != LookupResult::Found) return false;
  return inet_pton(AF_INET, addresses.front().c_str(), &out) == 1;
}

}  // namespace

NameLookup SetNameLookupForTesting(NameLookup lookup) {
  std::lock_guard<std::mutex> lock(g_lookupMutex);
  NameLookup before = g_lookup ? *g_lookup : NameLookup();
  g_lookup = lookup ? std::make_shared<const NameLookup>(std::move(lookup)) : nullptr;
  return before;
}

LookupResult LookUpHost(const std::string& host, int family, std::vector<std::string>& addresses,
                        const WaitLimit& limit) {
  addresses.clear();
  if (host.empty()) return LookupResult::Failed;
  if (limit.Cancelled()) return LookupResult::Cancelled;
  auto slot = std::make_shared<LookupSlot>();
  std::shared_ptr<const NameLookup> lookup = CurrentLookup();
  auto run = [slot, lookup, host, family] {
    std::vector<std::string> found;
    bool ok = false;
    try {
      ok = lookup ? (*lookup)(host, family, found) : SystemLookup(host, family, found);
    } catch (...) {
      ok = false;
    }
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->found = ok && !found.empty();
    slot->addresses = std::move(found);
    slot->finished = true;
    slot->done.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (...) {
    run();  // no thread to be had: look up here, as a blocking lookup would
  }
  std::unique_lock<std::mutex> lock(slot->mutex);
  while (!slot->finished) {
    if (limit.Cancelled()) return LookupResult::Cancelled;
    if (limit.Expired()) return LookupResult::TimedOut;
    slot->done.wait_for(lock, std::chrono::milliseconds(limit.NextWaitMs(kCancelSliceMs)));
  }
  if (!slot->found) return LookupResult::Failed;
  addresses = slot->addresses;
  return LookupResult::Found;
}

// ---- Address resolution -------------------------------------------------------------------

bool ResolveAddress(const SocketAddress& address, sockaddr_in& out, const WaitLimit& limit) {
  // A port outside 16 bits would be cut silently into another port.
  if (address.port < 0 || address.port > 65535) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(address.port));
  const std::string host(address.host, strnlen(address.host, SocketAddress::kHostSize - 1));
  if (host.empty()) return false;
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  return LookUpIpv4(host, out.sin_addr, limit);
}

void StoreAddress(const sockaddr_in& in, SocketAddress& out) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) text[0] = '\0';
  out.SetHost(text);
  out.port = ntohs(in.sin_port);
}

bool CanonicalizeAddress(SocketAddress& address, const WaitLimit& limit) {
  const std::string host(address.host, strnlen(address.host, SocketAddress::kHostSize - 1));
  if (host.empty()) return false;
  in_addr found{};
  // A literal needs no lookup (and no thread).
  if (inet_pton(AF_INET, host.c_str(), &found) != 1 && !LookUpIpv4(host, found, limit)) {
    return false;
  }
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
  if (buffer_ != nullptr) allocator_->Free(buffer_);
}

void PlainQueue::Alloc(QueueAllocator* allocator, size_t capacity) {
  if (buffer_ != nullptr) allocator_->Free(buffer_);
  buffer_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  allocator_ = allocator != nullptr ? allocator : QueueAllocator::Instance();
  if (capacity == 0) return;
  buffer_ = static_cast<uint8_t*>(allocator_->Alloc(capacity));
  if (buffer_ == nullptr) throw ConnectionException("XPlainQueue::Alloc() error!");
  capacity_ = capacity;
}

bool PlainQueue::Reallocate(size_t capacity) {
  if (allocator_ == nullptr) allocator_ = QueueAllocator::Instance();
  if (capacity == 0) {
    if (buffer_ != nullptr) allocator_->Free(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
    return true;
  }
  void* grown = allocator_->Realloc(buffer_, capacity);
  if (grown == nullptr) return false;  // the old buffer stays valid
  buffer_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
  return true;
}

size_t PlainQueue::Push(const void* data, size_t length) {
  if (length == 0) return 0;
  if (length > SIZE_MAX - size_) return 0;
  if (capacity_ - size_ < length && !Reallocate(size_ + length)) return 0;
  if (data != nullptr) {
    std::memcpy(buffer_ + size_, data, length);
  } else {
    std::memset(buffer_ + size_, 0, length);  // never hand out stale bytes
  }
  size_ += length;
  return length;
}

size_t PlainQueue::Peek(void* destination, size_t length) {
  const size_t n = size_ < length ? size_ : length;
  if (destination != nullptr && n != 0) std::memcpy(destination, buffer_, n);
  return n;
}

size_t PlainQueue::Pop(void* destination, size_t length) {
  const size_t n = Peek(destination, length);
  if (n != 0 && n < size_) std::memmove(buffer_, buffer_ + n, size_ - n);
  size_ -= n;
  return n;
}

bool PlainQueue::Clear() {
  size_ = 0;
  return true;
}

bool PlainQueue::Grow(size_t n) {
  if (n > SIZE_MAX - capacity_) return false;
  return Reallocate(capacity_ + n);
}

bool PlainQueue::SetCapacity(size_t n) {
  if (n < size_) return false;
  return Reallocate(n);
}

bool PlainQueue::SetSize(size_t n) {
  if (n > capacity_) return false;
  size_ = n;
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
  if (handle_ != -1) return true;
  handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return handle_ != -1;
}

bool Socket::CloseSocket() {
  if (handle_ == -1) return true;
  // Linux releases the descriptor even when close reports EINTR; retrying would close a
  // descriptor another thread may have been given meanwhile.
  if (::close(handle_) != 0 && errno != EINTR) return false;
  handle_ = -1;
  return true;
}

// ---- PatchServerConnection ----------------------------------------------------------------

PatchServerConnection::PatchServerConnection(int closeFlushLimitMs)
    : closeFlushLimitMs_(closeFlushLimitMs) {
  socket_.Create();
}

PatchServerConnection::~PatchServerConnection() {
  delete sendCipher_;
  delete recvCipher_;
  delete sendQueue_;
  socket_.CloseSocket();
}

void PatchServerConnection::Initialize() {
  if (sendCipher_ == nullptr) sendCipher_ = new PlainCipher;
  if (recvCipher_ == nullptr) recvCipher_ = new PlainCipher;
  if (sendQueue_ == nullptr) {
    auto* queue = new PlainQueue;
    try {
      queue->Alloc(QueueAllocator::Instance(), kQueueCapacity);
    } catch (...) {
      delete queue;
      throw;
    }
    sendQueue_ = queue;
  }
}

bool PatchServerConnection::Connect(const SocketAddress& address, const WaitLimit& given) {
  if (connected_) return false;
  WaitLimit limit = given;
  if (limit.deadline == WaitLimit::Clock::time_point::max()) {
    limit.deadline = WaitLimit::Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  }
  // A socket that has seen a connect (failed, or connected and dropped since) cannot be
  // connected again portably: start over with a fresh one.
  if (socketUsed_) {
    socket_.CloseSocket();
    socketUsed_ = false;
  }
  if (socket_.GetHandle() == -1 && !socket_.Create()) {
    lastError_ = errno;
    return false;
  }
  sockaddr_in target{};
  if (!ResolveAddress(address, target, limit)) {
    lastError_ = limit.Cancelled() ? ECANCELED : limit.Expired() ? ETIMEDOUT : EHOSTUNREACH;
    return false;
  }
  const int handle = socket_.GetHandle();
  // The connect runs in the background and is polled, so that a cancel need not wait for the
  // kernel to give up on a peer that never answers. Every later call polls or passes
  // MSG_DONTWAIT anyway.
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags == -1 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) == -1) {
    lastError_ = errno;
    return false;
  }
  socketUsed_ = true;
  if (::connect(handle, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      lastError_ = errno;
      return false;
    }
    for (;;) {
      if (limit.Cancelled()) {
        lastError_ = ECANCELED;
        return false;
      }
      if (limit.Expired()) {
        lastError_ = ETIMEDOUT;
        return false;
      }
      pollfd p{handle, POLLOUT, 0};
      const int rc = ::poll(&p, 1, limit.NextWaitMs(kCancelSliceMs));
      if (rc < 0 && errno != EINTR) {
        lastError_ = errno;
        return false;
      }
      if (rc > 0) break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
      lastError_ = errno;
      return false;
    }
    if (error != 0) {
      lastError_ = error;
      return false;
    }
  }
  lastError_ = 0;
  readable_ = false;
  connected_ = true;
  return true;
}

void PatchServerConnection::Pump() {
  readable_ = false;
  const int handle = socket_.GetHandle();
  if (handle == -1) return;
  pollfd p{handle, POLLIN | POLLOUT, 0};
  const int rc = ::poll(&p, 1, 0);
  if (rc < 0) {
    if (errno != EINTR) connected_ = false;
    return;
  }
  if (rc == 0) return;
  if (p.revents & (POLLERR | POLLNVAL)) {
    connected_ = false;
    return;
  }
  if (sendQueue_ != nullptr && sendQueue_->GetSize() != 0 && (p.revents & POLLOUT)) {
    uint8_t chunk[kSendChunk];
    const size_t n = sendQueue_->Peek(chunk, sizeof chunk);
    const ssize_t sent = ::send(handle, chunk, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connected_ = false;
    } else {
      sendQueue_->Pop(nullptr, static_cast<size_t>(sent));
    }
  }
  // A peer's close shows as POLLHUP without POLLIN on some kernels: Read then sees it.
  readable_ = (p.revents & (POLLIN | POLLHUP)) != 0;
}

void PatchServerConnection::Close() {
  using Clock = std::chrono::steady_clock;
  auto lastProgress = Clock::now();
  while (connected_ && sendQueue_ != nullptr && sendQueue_->GetSize() != 0) {
    const size_t before = sendQueue_->GetSize();
    Pump();
    if (sendQueue_->GetSize() < before) {
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > std::chrono::milliseconds(closeFlushLimitMs_)) {
      break;
    } else {
      // Wait for room instead of spinning; the poll itself still has a zero time-out.
      pollfd p{socket_.GetHandle(), POLLOUT, 0};
      ::poll(&p, 1, 1);
    }
  }
  connected_ = false;
  readable_ = false;
  socket_.CloseSocket();
  socketUsed_ = false;
}

int PatchServerConnection::Write(const void* data, int size) {
  if (!connected_ || size <= 0 || data == nullptr) return 0;
  if (sendQueue_ == nullptr || sendCipher_ == nullptr) Initialize();
  const size_t n = static_cast<size_t>(size);
  uint8_t small[kSendChunk];
  std::vector<uint8_t> large;
  uint8_t* copy = small;
  if (n >= kSendChunk) {
    large.resize(n);
    copy = large.data();
  }
  sendCipher_->Encrypt(data, copy, n, 0);
  const size_t queued = sendQueue_->Push(copy, n);
  Pump();
  return static_cast<int>(queued);
}

bool PatchServerConnection::IsReadable() {
  if (!connected_) return false;
  Pump();
  return connected_ && readable_;
}

int PatchServerConnection::Read(void* buffer, int size) {
  if (!connected_) return -1;
  if (buffer == nullptr || size <= 0) return 0;
  const ssize_t got = ::recv(socket_.GetHandle(), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  if (got > 0) {
    if (recvCipher_ != nullptr) recvCipher_->Decrypt(buffer, buffer, static_cast<size_t>(got), 0);
    return static_cast<int>(got);
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  connected_ = false;  // orderly close by the peer, or a failure
  return -1;
}

size_t PatchServerConnection::GetPendingSize() const {
  return sendQueue_ != nullptr ? sendQueue_->GetSize() : 0;
}

}  // namespace patch

/*
 * Carries the patch client's traffic to the server, built from address text in a fixed buffer,
 * name lookups a caller can abandon, a growable byte queue and a pass-through cipher.
 * PatchServerConnection ties them together: Write runs bytes through the send cipher into the send
 * queue, and each Pump polls the socket, sends at most one chunk of that queue and records
 * readability. Read takes bytes straight from the socket and decrypts them in place. Write and
 * Read do nothing useful until Connect succeeds, and Close flushes the queue before closing the
 * socket so the next Connect starts on a fresh one.
 */
#include "patch/connection.h"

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
  // strnlen caps the read at kHostSize - 1 even when the source buffer lacks a terminator.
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
  // Zeroing the whole buffer first leaves it terminated; a text of kHostSize bytes or more keeps
  // only its first kHostSize - 1.
  std::memset(host, 0, sizeof host);
  const size_t n = hostText.size() < kHostSize - 1 ? hostText.size() : kHostSize - 1;
  std::memcpy(host, hostText.data(), n);
}

// ---- Name lookups and address resolution ---------------------------------------------------

namespace {

using platform::Status;
using platform::StatusKind;

// How often a wait looks at the cancel flag.
constexpr int kCancelSliceMs = 10;

// One lookup's result, shared by the thread that runs it and the caller that may leave it.
struct LookupSlot {
  // Held through a shared_ptr by both sides, so a caller that leaves on cancel or time-out does
  // not free what the lookup thread still writes.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Status status;
  std::vector<std::string> addresses;
};

Status LookUpIpv4(platform::Env& env, const std::string& host, uint32_t& out,
                  const WaitLimit& limit) {
  std::vector<std::string> addresses;
  if (Status s = LookUpHost(env, host, platform::Ipv4AddressFamily(), addresses, limit); !s.ok())
    return s;
  // Only the first address is used; LookUpHost succeeds only with at least one. A text that does
  // not parse as IPv4 becomes BadData.
  if (!platform::ParseIpv4(addresses.front(), out)) {
    return Status::Failure(StatusKind::BadData, platform::ErrnoError(0), host, "name lookup");
  }
  return Status::Ok();
}

std::string HostText(const SocketAddress& address) {
  return std::string(address.host, strnlen(address.host, SocketAddress::kHostSize - 1));
}

}  // namespace

Status LookUpHost(platform::Env& env, const std::string& host, int family,
                  std::vector<std::string>& addresses, const WaitLimit& limit) {
  addresses.clear();
  // An empty name and a cancel already raised both fail before any thread starts.
  if (host.empty()) {
    return Status::Failure(StatusKind::NotFound, platform::ErrnoError(0), host, "name lookup");
  }
  if (limit.Cancelled()) {
    return Status::Failure(StatusKind::Cancelled, platform::ErrnoError(ECANCELED), host,
                           "name lookup");
  }
  auto slot = std::make_shared<LookupSlot>();
  // host is captured by copy because the thread may outlive this call.
  auto run = [slot, &env, host, family] {
    std::vector<std::string> found;
    Status status = env.LookUpName(host, family, found);
    if (status.ok() && found.empty()) {
      status = Status::Failure(StatusKind::NotFound, platform::ErrnoError(0), host, "name lookup");
    }
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->status = std::move(status);
    slot->addresses = std::move(found);
    slot->finished = true;
    slot->done.notify_all();
  };
  try {
    // The detached thread finishes on its own; once the caller has returned, its result goes into
    // the slot and is freed with the last reference.
    std::thread(run).detach();
  } catch (...) {
    run();  // no thread to be had: look up here, as a blocking lookup would
  }
  std::unique_lock<std::mutex> lock(slot->mutex);
  // Waits in slices bounded through NextWaitMs(kCancelSliceMs), testing cancel before expiry on
  // each wake; leaving returns Cancelled or TimedOut with the lookup still running.
  while (!slot->finished) {
    if (limit.Cancelled()) {
      return Status::Failure(StatusKind::Cancelled, platform::ErrnoError(ECANCELED), host,
                             "name lookup");
    }
    if (limit.Expired()) {
      return Status::Failure(StatusKind::TimedOut, platform::ErrnoError(ETIMEDOUT), host,
                             "name lookup");
    }
    slot->done.wait_for(lock, std::chrono::milliseconds(limit.NextWaitMs(kCancelSliceMs)));
  }
  if (!slot->status.ok()) {
    // A name without an address stays NotFound; any other refusal is the network's.
    const StatusKind kind =
        slot->status.kind() == StatusKind::NotFound ? StatusKind::NotFound : StatusKind::Network;
    return Status::Failure(kind, slot->status.error(), host, "name lookup");
  }
  addresses = slot->addresses;
  return Status::Ok();
}

Status ResolveAddress(platform::Env& env, const SocketAddress& address, platform::Ipv4Endpoint& out,
                      const WaitLimit& limit) {
  const std::string host = HostText(address);
  // A port outside 16 bits would be cut silently into another port.
  if (address.port < 0 || address.port > 65535 || host.empty()) {
    // Port 70000, for one, fails here as BadData with the text "<host>:70000".
    return Status::Failure(StatusKind::BadData, platform::ErrnoError(EINVAL),
                           host + ":" + std::to_string(address.port), "address");
  }
  out = {};
  out.port = static_cast<uint16_t>(address.port);
  // An IPv4 literal is used as is; any other text goes to a name lookup.
  if (platform::ParseIpv4(host, out.address)) return Status::Ok();
  return LookUpIpv4(env, host, out.address, limit);
}

void StoreAddress(const platform::Ipv4Endpoint& in, SocketAddress& out) {
  out.SetHost(platform::FormatIpv4(in.address));
  out.port = in.port;
}

// Replaces a host name by the dotted form of its first IPv4 address; the port is left alone.
Status CanonicalizeAddress(platform::Env& env, SocketAddress& address, const WaitLimit& limit) {
  const std::string host = HostText(address);
  if (host.empty()) {
    return Status::Failure(StatusKind::NotFound, platform::ErrnoError(0), host, "name lookup");
  }
  uint32_t found = 0;
  // A literal needs no lookup (and no thread).
  if (!platform::ParseIpv4(host, found)) {
    if (Status s = LookUpIpv4(env, host, found, limit); !s.ok()) return s;
  }
  address.SetHost(platform::FormatIpv4(found));
  return Status::Ok();
}

// ---- Queues -------------------------------------------------------------------------------

void* QueueAllocator::Alloc(size_t n) { return std::malloc(n); }
// std::realloc with a null pointer allocates, so a queue without a buffer can still grow through
// Reallocate.
void* QueueAllocator::Realloc(void* p, size_t n) { return std::realloc(p, n); }
void QueueAllocator::Free(void* p) { std::free(p); }

QueueAllocator* QueueAllocator::Instance() {
  static QueueAllocator instance;
  return &instance;
}

PlainQueue::~PlainQueue() {
  if (buffer_ != nullptr) allocator_->Free(buffer_);
}

// Frees any old buffer and starts empty; a null allocator means the shared instance, and capacity
// 0 leaves no buffer. An allocation failure throws with size and capacity already zero.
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

// Capacity 0 frees the buffer; other sizes go through Realloc, and on failure buffer and capacity
// stay as they were.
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
  // Grows to exactly size_ + length, with no slack: capacity 8 holding 6 bytes grows to 11 for a
  // 5-byte push. Any failure queues nothing and returns 0.
  if (capacity_ - size_ < length && !Reallocate(size_ + length)) return 0;
  if (data != nullptr) {
    std::memcpy(buffer_ + size_, data, length);
  } else {
    std::memset(buffer_ + size_, 0, length);  // never hand out stale bytes
  }
  size_ += length;
  return length;
}

// Copies the first min(size_, length) bytes without removing them; a null destination only reports
// the count.
size_t PlainQueue::Peek(void* destination, size_t length) {
  const size_t n = size_ < length ? size_ : length;
  if (destination != nullptr && n != 0) std::memcpy(destination, buffer_, n);
  return n;
}

size_t PlainQueue::Pop(void* destination, size_t length) {
  const size_t n = Peek(destination, length);
  // Moves the rest to the front, so the queue always starts at buffer_; Pop(nullptr, n) just
  // discards n bytes.
  if (n != 0 && n < size_) std::memmove(buffer_, buffer_ + n, size_ - n);
  size_ -= n;
  return n;
}

// Keeps the buffer and its capacity.
bool PlainQueue::Clear() {
  size_ = 0;
  return true;
}

bool PlainQueue::Grow(size_t n) {
  if (n > SIZE_MAX - capacity_) return false;
  return Reallocate(capacity_ + n);
}

bool PlainQueue::SetCapacity(size_t n) {
  // Refuses to cut below the bytes held.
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
  // memmove allows overlapping buffers; in place the bytes are already where they belong.
  if (source != destination && source != nullptr && destination != nullptr && length != 0) {
    std::memmove(destination, source, length);
  }
}

void PlainCipher::Decrypt(const void* source, void* destination, size_t length, int reserved) {
  Encrypt(source, destination, length, reserved);
}

// ---- PatchServerConnection ----------------------------------------------------------------

PatchServerConnection::PatchServerConnection(platform::Env& env, int closeFlushLimitMs)
    : env_(env), closeFlushLimitMs_(closeFlushLimitMs) {
  socket_.Create().IgnoreError();  // Connect makes one when this failed
}

PatchServerConnection::~PatchServerConnection() {
  delete sendCipher_;
  delete recvCipher_;
  delete sendQueue_;
}

void PatchServerConnection::Initialize() {
  if (sendCipher_ == nullptr) sendCipher_ = new PlainCipher;
  if (recvCipher_ == nullptr) recvCipher_ = new PlainCipher;
  // The queue is stored only after Alloc succeeds, so a throw leaves sendQueue_ null and a later
  // call tries again.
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

Status PatchServerConnection::Connect(const SocketAddress& address, const WaitLimit& given) {
  if (connected_) {
    return Status::Failure(StatusKind::Internal, platform::ErrnoError(EISCONN),
                           HostText(address) + ":" + std::to_string(address.port), "connect");
  }
  WaitLimit limit = given;
  // With no deadline given, kConnectTimeoutMs from now bounds both the lookup and the connect.
  if (!limit.HasDeadline()) {
    limit.deadline = WaitLimit::Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  }
  // A socket that has seen a connect (failed, or connected and dropped since) cannot be
  // connected again portably: start over with a fresh one.
  if (socketUsed_) {
    socket_.Close().IgnoreError();
    socketUsed_ = false;
  }
  if (Status s = socket_.Create(); !s.ok()) return s;
  platform::Ipv4Endpoint target;
  if (Status s = ResolveAddress(env_, address, target, limit); !s.ok()) return s;
  // The address actually dialled, as the socket's own failures name it.
  const std::string peer = platform::EndpointText(target);
  // A refusal from env_.Admit is reported as a Network failure against the resolved address.
  if (Status s = env_.Admit(platform::EnvCall::Connect, peer); !s.ok()) {
    return Status::Failure(StatusKind::Network, s.error(), peer, "connect");
  }
  // Set before the connect attempt, so even a failed one makes the next Connect close and recreate
  // the socket.
  socketUsed_ = true;
  if (Status s = socket_.Connect(target, limit); !s.ok()) return s;
  // Only a completed connect clears the last drop reason and readability and marks the connection
  // live.
  dropReason_ = Status::Ok();
  readable_ = false;
  connected_ = true;
  return Status::Ok();
}

// Marks the connection down but leaves the socket open; Close releases it.
void PatchServerConnection::Drop(Status reason) {
  connected_ = false;
  dropReason_ = std::move(reason);
}

void PatchServerConnection::Pump() {
  // Cleared first so a failed poll or a closed socket reports nothing to read.
  readable_ = false;
  if (!socket_.IsOpen()) return;
  bool readable = false;
  bool writable = false;
  if (Status s = socket_.Poll(readable, writable); !s.ok()) {
    Drop(std::move(s));
    return;
  }
  if (sendQueue_ != nullptr && sendQueue_->GetSize() != 0 && writable) {
    uint8_t chunk[kSendChunk];
    // At most kSendChunk bytes go per Pump, and only those the socket accepted leave the queue; a
    // partial send keeps the rest at the front for the next Pump.
    const size_t n = sendQueue_->Peek(chunk, sizeof chunk);
    size_t sent = 0;
    if (Status s = socket_.Send(chunk, n, sent); !s.ok()) {
      Drop(std::move(s));
    } else {
      sendQueue_->Pop(nullptr, sent);
    }
  }
  readable_ = readable;
}

void PatchServerConnection::Close() {
  using Clock = std::chrono::steady_clock;
  auto lastProgress = Clock::now();
  // The flush ends when the queue empties, when a Pump drops the connection, or after
  // closeFlushLimitMs_ without the queue shrinking; unsent bytes then stay in the queue.
  while (connected_ && sendQueue_ != nullptr && sendQueue_->GetSize() != 0) {
    const size_t before = sendQueue_->GetSize();
    Pump();
    if (sendQueue_->GetSize() < before) {
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > std::chrono::milliseconds(closeFlushLimitMs_)) {
      break;
    } else {
      // Wait for room instead of spinning; the poll itself still has a zero time-out.
      socket_.WaitWritable(1);
    }
  }
  connected_ = false;
  dropReason_ = Status::Ok();
  readable_ = false;
  // socketUsed_ is cleared with the close, and the next Connect creates a new socket.
  socket_.Close().IgnoreError();
  socketUsed_ = false;
}

int PatchServerConnection::Write(const void* data, int size) {
  // Returns the bytes queued, not the bytes sent: 0 when disconnected, for a null or empty write,
  // or when the queue cannot grow.
  if (!connected_ || size <= 0 || data == nullptr) return 0;
  if (sendQueue_ == nullptr || sendCipher_ == nullptr) Initialize();
  const size_t n = static_cast<size_t>(size);
  uint8_t small[kSendChunk];
  std::vector<uint8_t> large;
  uint8_t* copy = small;
  // Writes of kSendChunk bytes or more are copied into a heap buffer, smaller ones into the stack
  // array.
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
  // connected_ is read again because the Pump may have dropped the connection.
  return connected_ && readable_;
}

void PatchServerConnection::WaitForData(uint32_t milliseconds) {
  if (!connected_) return;
  // Tells the environment whether queued bytes still wait to be sent.
  env_.WaitForSocket(socket_, GetPendingSize() != 0, milliseconds);
}

int PatchServerConnection::Read(void* buffer, int size) {
  // -1 means the connection is gone (a receive failure is kept as the drop reason); 0 means
  // nothing was read.
  if (!connected_) return -1;
  if (buffer == nullptr || size <= 0) return 0;
  size_t got = 0;
  if (Status s = socket_.Receive(buffer, static_cast<size_t>(size), got); !s.ok()) {
    Drop(std::move(s));  // orderly close by the peer, or a failure
    return -1;
  }
  if (got == 0) return 0;
  // Decrypts in place, only the bytes actually received.
  if (recvCipher_ != nullptr) recvCipher_->Decrypt(buffer, buffer, got, 0);
  return static_cast<int>(got);
}

size_t PatchServerConnection::GetPendingSize() const {
  return sendQueue_ != nullptr ? sendQueue_->GetSize() : 0;
}

}  // namespace patch

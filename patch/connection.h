// The stream connection to the patch server: IPv4 TCP on the socket of platform/socket.h, driven
// by a readiness poll with a zero time-out.
//
// What a caller may rely on:
// - A connection, its ciphers and its send queue belong to the one thread that made them; no
//   operation takes a lock. The process-wide QueueAllocator is stateless and thread-safe.
// - Only Connect waits: for the name lookup and the connect, each polled so that a raised cancel
//   flag or the time-out of its WaitLimit ends it within a few milliseconds. Write queues the
//   bytes and sends what the socket takes at once; the rest leaves on later polls (IsReadable,
//   Write, Close).
// - Connect and the lookups answer a platform::Status: Network, NotFound (no such name),
//   TimedOut or Cancelled, with the errno captured at the failing call and the peer.
// - Read answers the count received (> 0), 0 when nothing is there yet, -1 when not connected or
//   the connection is gone (peer close, error). Write answers the bytes queued, 0 when not
//   connected. Any poll, send or receive failure drops the connected flag; DropReason() keeps
//   why.
// - The connection asks its Env before each name look-up (LookUpName) and connect (Admit with
//   EnvCall::Connect and the dotted "address:port" dialled), so that a test can fail either.
// - ConnectionException (one text) is raised only by a queue that gets no memory at set-up. Callers
//   inside patch/ catch it: it never leaves patch/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/socket.h"
#include "platform/status.h"

namespace patch {

// The one exception type of the connection layer.
class ConnectionException : public std::exception {
 public:
  explicit ConnectionException(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Host text (at most 127 characters; longer texts are cut) and a port in host byte order.
struct SocketAddress {
  static constexpr size_t kHostSize = 128;
  char host[kHostSize];
  int32_t port;

  SocketAddress();
  SocketAddress(std::string_view hostText, int32_t portNumber);
  SocketAddress(const SocketAddress& other);
  SocketAddress& operator=(const SocketAddress& other);

  void SetHost(std::string_view hostText);  // cuts to 127 characters
};

using platform::WaitLimit;

// A name lookup never holds its caller: it runs env.LookUpName on a thread of its own, and a
// cancel or the time-out leaves it behind to finish (and be freed) by itself; `env` must outlive
// it. `addresses`: the numeric texts (dotted IPv4, or IPv6 without brackets) of `family`
// (AF_INET, AF_INET6 or AF_UNSPEC) in the resolver's order, without repeats. NotFound when the
// name has no address, Cancelled or TimedOut through `limit`, otherwise what the env answered.
platform::Status LookUpHost(platform::Env& env, const std::string& host, int family,
                            std::vector<std::string>& addresses, const WaitLimit& limit);

// Fills `out` for `address`: a dotted IPv4 literal is taken as it is, any other text is looked up
// by name and the first IPv4 address is used. Fails when the lookup fails, is cancelled or runs
// out of time, or the port is outside 0..65535 (BadData).
platform::Status ResolveAddress(platform::Env& env, const SocketAddress& address,
                                platform::Ipv4Endpoint& out, const WaitLimit& limit = {});
// The reverse: dotted text and the port.
void StoreAddress(const platform::Ipv4Endpoint& in, SocketAddress& out);
// Looks the host text up and rewrites it as the dotted address of the first IPv4 address found
// (port unchanged). On failure (lookup failed, cancelled or timed out) the record is untouched.
platform::Status CanonicalizeAddress(platform::Env& env, SocketAddress& address,
                                     const WaitLimit& limit = {});

// Memory provider of the queues. One process-wide instance, made on first use; holds no state.
class QueueAllocator {
 public:
  virtual ~QueueAllocator() = default;
  virtual void* Alloc(size_t n);
  virtual void* Realloc(void* p, size_t n);
  virtual void Free(void* p);

  static QueueAllocator* Instance();
};

// A growable byte queue.
class ByteQueue {
 public:
  virtual ~ByteQueue() = default;
  virtual size_t Push(const void* data, size_t length) = 0;
  virtual size_t Peek(void* destination, size_t length) = 0;
  virtual size_t Pop(void* destination, size_t length) = 0;
  virtual size_t GetSize() const = 0;
  virtual size_t GetFreeSize() const = 0;
  virtual int GetSegmentCount() const = 0;
  virtual bool Clear() = 0;
  virtual bool Grow(size_t n) = 0;
  virtual size_t GetCapacity() const = 0;
  virtual bool SetCapacity(size_t n) = 0;
  virtual bool SetSize(size_t n) = 0;
  virtual uint8_t* GetBuffer() = 0;
};

// A contiguous byte queue. Push grows the buffer to exactly the size needed (never by doubling):
// a caller that knows how much will come reserves it first with SetCapacity.
// Push answers the length taken: `length`, or 0 when the memory could not be had (nothing is
// then added). Push with null data adds `length` zero bytes.
class PlainQueue : public ByteQueue {
 public:
  PlainQueue() = default;
  ~PlainQueue() override;
  PlainQueue(const PlainQueue&) = delete;
  PlainQueue& operator=(const PlainQueue&) = delete;

  // Takes `capacity` bytes from `allocator` (the process-wide one when null) and starts empty.
  // Raises ConnectionException("XPlainQueue::Alloc() error!") when the allocator gives nothing.
  void Alloc(QueueAllocator* allocator, size_t capacity);

  size_t Push(const void* data, size_t length) override;
  size_t Peek(void* destination, size_t length) override;
  size_t Pop(void* destination, size_t length) override;  // null destination discards
  size_t GetSize() const override { return size_; }
  size_t GetFreeSize() const override { return capacity_ - size_; }
  int GetSegmentCount() const override { return 1; }
  bool Clear() override;
  bool Grow(size_t n) override;  // capacity + n; false without memory
  size_t GetCapacity() const override { return capacity_; }
  bool SetCapacity(size_t n) override;  // exactly n when n >= size; false otherwise
  bool SetSize(size_t n) override;      // false when n > capacity
  uint8_t* GetBuffer() override { return buffer_; }

 private:
  bool Reallocate(size_t capacity);

  uint8_t* buffer_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  QueueAllocator* allocator_ = nullptr;
};

// Transform applied to outgoing (Encrypt) and incoming (Decrypt) bytes. `reserved` is always 0.
class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  virtual void Encrypt(const void* source, void* destination, size_t length, int reserved) = 0;
  virtual void Decrypt(const void* source, void* destination, size_t length, int reserved) = 0;
};

// Pass-through: copies when the pointers differ and neither is null; in place it does nothing.
class PlainCipher : public StreamCipher {
 public:
  void Encrypt(const void* source, void* destination, size_t length, int reserved) override;
  void Decrypt(const void* source, void* destination, size_t length, int reserved) override;
};

// The synchronous, polled TCP connection the worker runs use:
//   PatchServerConnection c(env); c.Initialize(); CanonicalizeAddress(env, a); c.Connect(a);
//   c.Write(...); while (...) { if (c.IsReadable()) c.Read(...); }
// Destruction closes the socket without flushing the send queue; Close flushes it first (while
// bytes keep leaving; it stops after kCloseFlushLimitMs without progress).
class PatchServerConnection {
 public:
  static constexpr size_t kSendChunk = 4096;      // bytes leaving per poll at most
  static constexpr size_t kQueueCapacity = 4096;  // initial send-queue capacity

  // Close gives up flushing after this long without a byte leaving (a peer that stopped reading
  // must not hold the worker forever).
  static constexpr int kCloseFlushLimitMs = 60000;
  // A connect that neither succeeds nor fails within this long fails (the kernel's own limit
  // for an unanswered connect is two minutes).
  static constexpr int kConnectTimeoutMs = 60000;

  // Creates the socket (none when that fails; Connect tries again). `closeFlushLimitMs` exists
  // for tests.
  explicit PatchServerConnection(platform::Env& env, int closeFlushLimitMs = kCloseFlushLimitMs);
  ~PatchServerConnection();
  PatchServerConnection(const PatchServerConnection&) = delete;
  PatchServerConnection& operator=(const PatchServerConnection&) = delete;

  // Makes the two pass-through ciphers and the send queue. Call once before Connect.
  void Initialize();

  // Fails when already connected (Internal), and when the lookup or the connect fails, is
  // cancelled through `limit` (Cancelled) or runs out of its time (TimedOut; kConnectTimeoutMs
  // when `limit` has no deadline).
  platform::Status Connect(const SocketAddress& address, const WaitLimit& limit = {});
  void Close();
  int Read(void* buffer, int size);
  int Write(const void* data, int size);
  bool IsConnected() const { return connected_; }
  // Why the connected flag last dropped (a failed poll, send or receive, or the peer's close);
  // ok while connected or after Close.
  const platform::Status& DropReason() const { return dropReason_; }
  platform::TcpSocket& GetSocket() { return socket_; }
  platform::Env& GetEnv() { return env_; }

  // Runs one readiness poll (sending queued bytes) and answers whether data (or the peer's
  // close) is waiting. False when not connected.
  bool IsReadable();
  // Sleeps (on the env's clock) until data or the peer's close is waiting, or queued bytes can
  // leave, at most `milliseconds`. Nothing when not connected.
  void WaitForData(uint32_t milliseconds);
  // Bytes still waiting in the send queue.
  size_t GetPendingSize() const;

 private:
  void Pump();
  void Drop(platform::Status reason);

  platform::Env& env_;
  platform::TcpSocket socket_;  // closed by the destructor
  bool connected_ = false;
  StreamCipher* sendCipher_ = nullptr;
  StreamCipher* recvCipher_ = nullptr;
  PlainQueue* sendQueue_ = nullptr;
  bool readable_ = false;
  bool socketUsed_ = false;  // a connect was tried on the current handle
  platform::Status dropReason_;
  int closeFlushLimitMs_;
};

}  // namespace patch

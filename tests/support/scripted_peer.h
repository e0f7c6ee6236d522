// A TCP peer on 127.0.0.1 for bytes no real server sends: it plays a script of canned steps
// against one client. ClosedPort gives a port where nothing listens.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The few socket calls whose names or types differ between the systems.
namespace peer_socket {
#ifdef _WIN32
using Handle = SOCKET;
inline constexpr Handle kNone = INVALID_SOCKET;
inline constexpr int kNoSignal = 0;  // Winsock raises no signal on a closed peer
inline void Start() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline void Close(Handle h) { closesocket(h); }
inline int PollOne(Handle h, short events, int ms) {
  WSAPOLLFD p{h, events, 0};
  return WSAPoll(&p, 1, ms);
}
#else
using Handle = int;
inline constexpr Handle kNone = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline void Start() {}
inline void Close(Handle h) { close(h); }
inline int PollOne(Handle h, short events, int ms) {
  pollfd p{h, events, 0};
  return poll(&p, 1, ms);
}
#endif
inline long Receive(Handle h, char* buffer, size_t size) {
  return recv(h, buffer, static_cast<int>(size), 0);
}
inline long Send(Handle h, const std::string& bytes) {
  return send(h, bytes.data(), static_cast<int>(bytes.size()), kNoSignal);
}
}  // namespace peer_socket

// A TCP peer on 127.0.0.1 with an ephemeral port that plays a script against one client:
// expect bytes, send bytes, pause, close. Everything the client sent is kept in received().
class ScriptedPeer {
 public:
  struct Step {
    enum Kind { Expect, ReadUntil, Send, Pause, Close, WaitClose } kind;
    std::string bytes;
    int ms = 0;
  };
  static Step Expect(std::string b) { return {Step::Expect, std::move(b)}; }
  // Reads whatever the client sends up to and including `end` (a request of unknown form).
  static Step ReadUntil(std::string end) { return {Step::ReadUntil, std::move(end)}; }
  static Step Send(std::string b) { return {Step::Send, std::move(b)}; }
  static Step Pause(int ms) { return {Step::Pause, {}, ms}; }
  static Step Close() { return {Step::Close, {}}; }
  // Keeps the connection open, silent, until the client closes it.
  static Step WaitClose() { return {Step::WaitClose, {}}; }

  explicit ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
    peer_socket::Start();
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 4);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ != peer_socket::kNone) peer_socket::Close(listen_);
  }
  int port() const { return port_; }
  // True once the whole script ran with every expectation met.
  bool Finished() {
    if (thread_.joinable()) thread_.join();
    return ok_;
  }
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::string failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  // Blocks until every step before `index` has been played (or the time is up); true when so.
  bool WaitForStep(size_t index, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return stepChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return stepsDone_ >= index; });
  }

 private:
  bool WaitReadable(peer_socket::Handle fd, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (peer_socket::PollOne(fd, POLLIN, 20) > 0) return true;
    }
    return false;
  }
  void Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = why;
  }
  void Run() {
    if (!WaitReadable(listen_, 20000)) return Fail("no client");
    peer_socket::Handle fd = accept(listen_, nullptr, nullptr);
    if (fd == peer_socket::kNone) return Fail("accept failed");
    bool ok = true;
    for (const Step& step : script_) {
      if (!ok) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stepsDone_ = static_cast<size_t>(&step - script_.data());
        stepChanged_.notify_all();
      }
      switch (step.kind) {
        case Step::Expect: {
          std::string got;
          while (got.size() < step.bytes.size()) {
            if (!WaitReadable(fd, 20000)) break;
            char buf[4096];
            const long n =
                peer_socket::Receive(fd, buf, std::min(sizeof buf, step.bytes.size() - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            received_ += got;
          }
          if (got != step.bytes) {
            Fail("expected [" + step.bytes + "] got [" + got + "]");
            ok = false;
          }
          break;
        }
        case Step::ReadUntil: {
          std::string got;
          while (got.find(step.bytes) == std::string::npos) {
            if (!WaitReadable(fd, 20000)) break;
            char buf[4096];
            const long n = peer_socket::Receive(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            received_ += got;
          }
          if (got.find(step.bytes) == std::string::npos) {
            Fail("no [" + step.bytes + "] in [" + got + "]");
            ok = false;
          }
          break;
        }
        case Step::Send:
          if (peer_socket::Send(fd, step.bytes) != static_cast<long>(step.bytes.size())) {
            Fail("send failed");
            ok = false;
          }
          break;
        case Step::Pause: std::this_thread::sleep_for(std::chrono::milliseconds(step.ms)); break;
        case Step::Close:
          peer_socket::Close(fd);
          fd = peer_socket::kNone;
          break;
        case Step::WaitClose: {
          char buf[4096];
          while (WaitReadable(fd, 30000)) {
            const long n = peer_socket::Receive(fd, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buf, static_cast<size_t>(n));
          }
          break;
        }
      }
      if (fd == peer_socket::kNone) break;
    }
    if (fd != peer_socket::kNone) peer_socket::Close(fd);
    ok_ = ok;
  }

  std::vector<Step> script_;
  std::condition_variable stepChanged_;
  size_t stepsDone_ = 0;
  peer_socket::Handle listen_ = peer_socket::kNone;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{false};
  std::mutex mutex_;
  std::string received_;
  std::string failure_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: bound once to learn a free number, then closed.
inline int ClosedPort() {
  peer_socket::Start();
  peer_socket::Handle fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  peer_socket::Close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace test_support

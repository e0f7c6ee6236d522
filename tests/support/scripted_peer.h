// A TCP peer on 127.0.0.1 for bytes no real server sends: it plays a script of canned steps
// against one client. ClosedPort gives a port where nothing listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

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
    if (listen_ >= 0) close(listen_);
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
  bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = why;
  }
  void Run() {
    if (!WaitReadable(listen_, 20000)) return Fail("no client");
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return Fail("accept failed");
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
            ssize_t n = recv(fd, buf, std::min(sizeof buf, step.bytes.size() - got.size()), 0);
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
            ssize_t n = recv(fd, buf, sizeof buf, 0);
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
          if (send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(step.bytes.size())) {
            Fail("send failed");
            ok = false;
          }
          break;
        case Step::Pause: std::this_thread::sleep_for(std::chrono::milliseconds(step.ms)); break;
        case Step::Close:
          close(fd);
          fd = -1;
          break;
        case Step::WaitClose: {
          char buf[4096];
          while (WaitReadable(fd, 30000)) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buf, static_cast<size_t>(n));
          }
          break;
        }
      }
      if (fd < 0) break;
    }
    if (fd >= 0) close(fd);
    ok_ = ok;
  }

  std::vector<Step> script_;
  std::condition_variable stepChanged_;
  size_t stepsDone_ = 0;
  int listen_ = -1;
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
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace test_support

// Peers that never answer, for tests of cancels and time-outs, all on loopback:
// - StalledListener: a port whose connects hang. It listens with a backlog of 0 and one connect
//   fills its accept queue; the kernel then drops further SYNs, so a connect to it neither
//   succeeds nor fails until the client's own retries run out (about two minutes).
// - ScopedSlowNameLookup: makes the name lookups of a FaultEnv not answer until released (or a
//   bound passes), since no real resolver can be made slow without traffic beyond loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fault_env.h"

namespace test_support {

class StalledListener {
 public:
  StalledListener() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 0);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the accept queue; the filler's own connect completes.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{filler_, POLLOUT, 0};
    poll(&p, 1, 5000);
  }
  ~StalledListener() {
    close(filler_);
    close(listen_);
  }
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  int port() const { return port_; }

  // True when a connect to the port really hangs here (it has not completed after `ms`): the
  // precondition of every test that uses it.
  bool Hangs(int ms = 300) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    bool hangs = false;
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      hangs = poll(&p, 1, ms) == 0;
    }
    close(fd);
    return hangs;
  }

 private:
  int listen_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// While alive, every name lookup of `env` waits until Release() or `boundMs` and then answers
// 127.0.0.1. Ended() tells whether a lookup has returned yet. Make it after the env: its end
// releases the lookups left behind and waits for them, so that none runs on a dead env.
class ScopedSlowNameLookup {
 public:
  explicit ScopedSlowNameLookup(platform::FaultEnv& env, int boundMs = 30000)
      : env_(env), state_(std::make_shared<State>()) {
    auto state = state_;
    env_.SetNameLookup([state, boundMs](const std::string&, int, std::vector<std::string>& out) {
      std::unique_lock<std::mutex> lock(state->mutex);
      ++state->started;
      state->changed.notify_all();
      state->changed.wait_for(lock, std::chrono::milliseconds(boundMs),
                              [&] { return state->released; });
      ++state->ended;
      state->changed.notify_all();
      out.push_back("127.0.0.1");
      return platform::Status::Ok();
    });
  }
  ~ScopedSlowNameLookup() {
    Release();
    env_.SetNameLookup(nullptr);
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(30),
                             [&] { return state_->ended == state_->started; });
  }
  ScopedSlowNameLookup(const ScopedSlowNameLookup&) = delete;
  ScopedSlowNameLookup& operator=(const ScopedSlowNameLookup&) = delete;

  void Release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  // Blocks until a lookup has begun (or `ms` passed); true when one has.
  bool WaitStarted(int ms = 20000) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(ms),
                                    [&] { return state_->started > 0; });
  }
  int Ended() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ended;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int started = 0;
    int ended = 0;
  };
  platform::FaultEnv& env_;
  std::shared_ptr<State> state_;
};

}  // namespace test_support

// The fault-injecting proxy (faults_proxy.py) as a test fixture sees it, and a port on which
// nothing accepts. Real sockets on 127.0.0.1 only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/e2e/apply_servers.h"

namespace faults_e2e {

inline std::string ReadAll(const std::string& path) {
  std::string out;
  return platform::ReadFile(path, out) ? out : std::string();
}

// A port on which nothing accepts: bound, never listening, held for the fixture's life.
class DeadPort {
 public:
  DeadPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~DeadPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// faults_proxy.py in one mode in front of an upstream port.
class FaultProxy {
 public:
  FaultProxy(const std::string& mode, int upstream, const std::string& dir)
      : plan_(dir + "/" + mode + ".plan"), stats_(dir + "/" + mode + ".stats") {
    const std::string portFile = dir + "/" + mode + ".port";
    child_ = std::make_unique<apply_e2e::Child>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(VIRELDA_SOURCE_DIR) + "/tests/e2e/faults_proxy.py",
                                 mode, std::to_string(upstream), portFile, plan_, stats_},
        dir + "/" + mode + "-proxy.log");
    const std::string port = apply_e2e::WaitFor([&] { return ReadAll(portFile); });
    port_ = port.empty() ? 0 : std::stoi(port);
  }
  int port() const { return port_; }
  void SetPlan(const std::string& json) {
    platform::WriteFile(plan_ + ".tmp", json);
    std::filesystem::rename(plan_ + ".tmp", plan_);
    std::filesystem::remove(stats_);
  }
  void Heal() { SetPlan("{\"fault\":\"none\"}"); }
  // One line per faulted request: {"fault": ..., "sent": N}. The proxy writes it when it is
  // done with the request, which may be a moment after the client gave up: waits for it.
  std::string Stats() const {
    return apply_e2e::WaitFor([&] {
      const std::string text = ReadAll(stats_);
      return text.find('\n') != std::string::npos ? text : std::string();
    });
  }
  std::string Output() const { return child_->Output(); }

 private:
  std::string plan_, stats_;
  std::unique_ptr<apply_e2e::Child> child_;
  int port_ = 0;
};

}  // namespace faults_e2e

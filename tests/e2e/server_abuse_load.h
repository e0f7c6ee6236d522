// A hostile crowd against a running patch server on 127.0.0.1, beside healthy launcher sessions.
// Used by the abuse test (scaled down) and by bench/bench_patchd_abuse.cpp (full size).
//
//  - healthy: launcher sessions (connect, the three QUERY requests of a patch-info run, each
//    answered before the next, close), spread over a few threads; every reply is kept.
//  - slow: connect, then drip one byte of a request that never ends every `dripMs`.
//  - idle: connect and send nothing.
//  - garbage: binary bytes with line ends, lines without end, or endless empty lines.
// Every hostile connection reconnects `reconnectMs` after the server closed it, until the
// healthy sessions are done. `midway` runs once when half of the healthy sessions are done.
// The server's resident memory (VmRSS of `pid`) is sampled every 20 ms.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace server_abuse {

struct Crowd {
  int healthy = 100;
  int healthyThreads = 4;
  int healthyPauseMs = 0;  // between two sessions of one thread
  int slow = 40;
  int idle = 60;
  int garbage = 20;
  int dripMs = 200;
  int reconnectMs = 500;
  int garbagePauseMs = 20;  // between two 64 KiB pieces of one garbage sender
  int replyTimeoutMs = 10000;
};

struct Outcome {
  int healthyDone = 0;
  int healthyFailed = 0;
  std::vector<std::string> failures;      // the first few, with their reason
  std::map<std::string, int> replies[3];  // each distinct reply per request, and its count
  std::atomic<long> hostileConnects{0};
  std::atomic<long> hostileClosedByServer{0};
  long rssBaselineKb = 0;
  long rssPeakKb = 0;
  double seconds = 0;
};

inline const char* const kSessionRequests[3] = {"QUERY DEMO_TOOLS 3\n\n", "QUERY DEMO 12\n\n",
                                                "QUERY DEMO_LOCAL 1\n\n"};

inline long ResidentKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

inline int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Waits up to `ms` for the peer to close; bytes it sends are read and dropped. True when closed.
inline bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char buf[4096];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

// One launcher session; empty text when it went well, else why not.
inline std::string HealthySession(uint16_t port, int timeoutMs, std::string replies[3]) {
  int fd = Connect(port);
  if (fd < 0) return "connect failed";
  std::string why;
  for (int i = 0; i < 3 && why.empty(); ++i) {
    if (!SendAll(fd, kSessionRequests[i], std::strlen(kSessionRequests[i]))) {
      why = "send failed at request " + std::to_string(i + 1);
      break;
    }
    std::string& reply = replies[i];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (reply.find("\n\n") == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) {
        why = "no reply within " + std::to_string(timeoutMs) + " ms to request " +
              std::to_string(i + 1);
        break;
      }
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        why = "closed by the server at request " + std::to_string(i + 1) + " after " +
              std::to_string(reply.size()) + " bytes";
        break;
      }
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return why;
}

// Runs the crowd until every healthy session is done; fills `out`.
inline void Run(uint16_t port, int pid, const Crowd& crowd, const std::function<void()>& midway,
                Outcome& out) {
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  out.rssBaselineKb = ResidentKb(pid);
  peak = out.rssBaselineKb;
  std::thread sampler([&] {
    while (!stop) {
      long kb = ResidentKb(pid);
      if (kb > peak) peak = kb;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // kind 0 idle, 1 slow, 2 garbage
  auto hostile = [&](int kind, int index) {
    std::mt19937 random(static_cast<uint32_t>(index * 7919 + kind));
    const std::string endless = "file_info DEMO " + std::string(1 << 20, 'a');
    while (!stop) {
      int fd = Connect(port);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(crowd.reconnectMs));
        continue;
      }
      ++out.hostileConnects;
      bool closed = false;
      if (kind == 0) {
        while (!stop && !(closed = ClosedWithin(fd, 50))) {
        }
      } else if (kind == 1) {
        for (size_t at = 0; !stop && !closed; at = (at + 1) % endless.size()) {
          if (!SendAll(fd, endless.data() + at, 1))
            closed = true;
          else
            closed = ClosedWithin(fd, crowd.dripMs);
        }
      } else {
        std::string bytes(64 * 1024, '\n');
        const int flavour = index % 3;
        if (flavour == 0) {
          for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
        } else if (flavour == 1) {
          for (char& c : bytes) c = static_cast<char>('A' + random() % 26);
        }
        while (!stop && !closed) {
          if (!SendAll(fd, bytes.data(), bytes.size()))
            closed = true;
          else
            closed = ClosedWithin(fd, crowd.garbagePauseMs);
        }
      }
      if (closed) ++out.hostileClosedByServer;
      ::close(fd);
      if (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(crowd.reconnectMs));
    }
  };
  std::vector<std::thread> hostiles;
  for (int i = 0; i < crowd.idle; ++i) hostiles.emplace_back(hostile, 0, i);
  for (int i = 0; i < crowd.slow; ++i) hostiles.emplace_back(hostile, 1, i);
  for (int i = 0; i < crowd.garbage; ++i) hostiles.emplace_back(hostile, 2, i);
  // Let the crowd fill the server first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto begin = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::atomic<int> next{0};
  std::once_flag midwayOnce;
  auto healthy = [&] {
    for (int i = next++; i < crowd.healthy; i = next++) {
      std::string replies[3];
      std::string why = HealthySession(port, crowd.replyTimeoutMs, replies);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++out.healthyDone;
        if (!why.empty()) {
          ++out.healthyFailed;
          if (out.failures.size() < 10) out.failures.push_back(why);
        } else {
          for (int r = 0; r < 3; ++r) ++out.replies[r][replies[r]];
        }
      }
      if (i == crowd.healthy / 2 && midway) std::call_once(midwayOnce, midway);
      if (crowd.healthyPauseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(crowd.healthyPauseMs));
    }
  };
  std::vector<std::thread> launchers;
  for (int i = 0; i < crowd.healthyThreads; ++i) launchers.emplace_back(healthy);
  for (std::thread& t : launchers) t.join();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  stop = true;
  for (std::thread& t : hostiles) t.join();
  sampler.join();
  out.rssPeakKb = peak;
}

}  // namespace server_abuse

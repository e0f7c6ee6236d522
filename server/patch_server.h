// The patch server: answers QUERY, file_info and check_list from a ServedRelease over TCP, many
// requests per connection, one at a time in the order they arrive.
//
// What a caller may rely on:
//  - Start binds every listener or none; with port 0 the system picks one, BoundPorts tells it.
//  - Run serves on `threads` threads until Stop (callable from any thread or a signal handler
//    posted to the context) and then returns; sessions still open are closed.
//  - Bounds: a request line longer than maxRequestBytes, a request not complete within
//    requestTimeout (also the first one after connecting), a connection silent for idleTimeout
//    between requests, a reply not taken within requestTimeout, and bytes that form no request
//    all close that connection with a log line, and so do more than kMaxEmptyLinesInARow
//    empty lines in a row (a launcher sends one after each query); other connections go on. At most
//    maxConnections are open. A new connection at the cap takes the place of the oldest open
//    one that has not sent a whole request yet (connected and silent, or dripping one), which
//    is closed; only when every open connection has sent a request is the new one closed at
//    once. A connection keeps its place from its first whole request on (an empty line is
//    none). The log says once every 10 s at most how many were closed either way.
//  - Memory: the request bytes all connections hold at once, counted in the 16 KiB blocks that
//    hold them, stay within maxBufferedBytes; when new bytes would pass it, the connections
//    holding the most are closed first (with a log line), so a launcher with a short request is
//    served while a flood is cut. An idle connection holds no block. Besides them a connection
//    holds the request it is answering and one reply while it is sent.
//  - file_info is answered as of the version of the connection's last check_list for that form
//    (see ServedRelease::FileInfo).
//  - SetRelease swaps the release atomically: requests already answered keep theirs, later ones
//    see the new one. A reload on SIGHUP is refused, and the release served before kept, when
//    the new release lacks a form the served one has (a list file missing while an operator
//    copies the release); the log says which form.
//  - Nothing throws out of Start, Run, Stop or SetRelease.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/reply_composer.h"

namespace server {

inline constexpr size_t kDefaultMaxRequestBytes = 16u << 20;
inline constexpr size_t kDefaultMaxBufferedBytes = 256u << 20;
// Empty lines a connection may send in a row; one more closes it.
inline constexpr size_t kMaxEmptyLinesInARow = 64;

struct PatchServerOptions {
  std::string address = "0.0.0.0";
  std::vector<uint16_t> ports = {3516, 38361};
  size_t maxConnections = 10000;
  // A full repair names every failed file in one file_info line: 30,000 names of 35
  // characters take about 1.1 MB; 16 MiB leaves room for names of some 500 characters.
  size_t maxRequestBytes = kDefaultMaxRequestBytes;
  // All request bytes held at once, over every connection (raised to fit one request of
  // maxRequestBytes).
  size_t maxBufferedBytes = kDefaultMaxBufferedBytes;
  // The launcher keeps its connection while it checks every installed file between two
  // requests of a checking run, so the wait between requests is long.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(30)};
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
  int threads = 2;
  // With signals on, Run also reloads on SIGHUP (through `reload`; a null answer keeps the
  // release served) and stops on SIGTERM and SIGINT.
  bool handleSignals = false;
  std::function<std::shared_ptr<const ServedRelease>()> reload;
};

class PatchServer {
 public:
  PatchServer(PatchServerOptions options, std::shared_ptr<const ServedRelease> release);
  ~PatchServer();
  PatchServer(const PatchServer&) = delete;
  PatchServer& operator=(const PatchServer&) = delete;

  bool Start(std::string& error);
  std::vector<uint16_t> BoundPorts() const;
  void Run();
  void Stop();
  void SetRelease(std::shared_ptr<const ServedRelease> release);
  std::shared_ptr<const ServedRelease> CurrentRelease() const;
  // Open connections right now (for tests and the log).
  size_t OpenConnections() const;
  // Request bytes held by all connections right now (never above maxBufferedBytes).
  size_t BufferedRequestBytes() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace server

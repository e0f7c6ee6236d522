// Fixtures of the scanner's tests: a temporary working folder, a recording log, a recording
// download handler, a scripted TCP peer on 127.0.0.1 and a poller that reads the scanner's fields
// the way the status display does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "config/format.h"
#include "config/logging_handler.h"
#include "patch/update_scanner.h"

namespace scanner_test {

// A fresh folder made with mkdtemp, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "virelda-scanner-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes a folder the working folder for the scope (each test runs in its own process).
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedWorkingDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

struct LogLine {
  int level;
  std::string text;
};

// Keeps every formatted line.
class RecordingLog : public config::LoggingHandler {
 public:
  void Log(int level, std::string_view format, config::FormatArgs args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, config::FormatText(4096, format, args)});
  }
  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Has(int level, const std::string& text) const {
    for (const LogLine& line : lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const LogLine& line : lines()) n += line.text == text;
    return n;
  }
  std::string Dump() const {
    std::string all;
    for (const LogLine& line : lines()) all += std::to_string(line.level) + " " + line.text + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Records what the scanner handed over; answers are set by the test per target name.
class RecordingHandler : public patch::UpdateScanner::DownloadHandler {
 public:
  struct Applied {
    std::string targetName;
    int32_t version;
    std::string data;
    std::string checksum;
    int32_t size;
    int32_t local;
    bool recovery;
  };

  void Init() override {}
  void OnFileBegin(const std::string& fileName) override {
    std::lock_guard<std::mutex> lock(mutex);
    begun.push_back(fileName);
  }
  void OnProgress(int32_t byteCount) override {
    std::lock_guard<std::mutex> lock(mutex);
    progressBytes += byteCount;
  }
  int32_t ApplyFile(const std::string& targetName, int32_t version, const uint8_t* data,
                    size_t dataSize, const std::string& checksum, int32_t size, int32_t local,
                    bool recovery) override {
    std::lock_guard<std::mutex> lock(mutex);
    applied.push_back({targetName, version,
                       std::string(reinterpret_cast<const char*>(data), dataSize), checksum, size,
                       local, recovery});
    auto it = applyAnswers.find(targetName);
    return it == applyAnswers.end() ? 0 : it->second;
  }
  void Finish(bool completed) override {
    std::lock_guard<std::mutex> lock(mutex);
    finished.push_back(completed);
  }
  bool CheckFile(const std::string& name, const std::string& checksum, int32_t size,
                 bool packedOnly, std::string& result) override {
    std::lock_guard<std::mutex> lock(mutex);
    checked.push_back(name + "|" + checksum + "|" + std::to_string(size) + "|" +
                      (packedOnly ? "1" : "0"));
    result = "found " + name;
    return !failingChecks.count(name);
  }
  bool FinishRepacking(bool succeeded) override {
    std::lock_guard<std::mutex> lock(mutex);
    repackFinished.push_back(succeeded);
    return succeeded;
  }

  std::mutex mutex;
  std::vector<std::string> begun;
  int64_t progressBytes = 0;
  std::vector<Applied> applied;
  std::vector<bool> finished;
  std::vector<std::string> checked;
  std::vector<bool> repackFinished;
  std::map<std::string, int32_t> applyAnswers;
  std::set<std::string> failingChecks;
};

// Reads the scanner's progress as the status display does, every millisecond, until stopped.
// Under ThreadSanitizer this shows whether the runs publish their figures safely; each snapshot
// is also checked for figures that could not stand together at one moment.
class StatusPoller {
 public:
  explicit StatusPoller(patch::UpdateScanner& scanner)
      : thread_([this, &scanner] {
          while (!stop_) {
            const patch::UpdateScanner::Progress p = scanner.GetProgress();
            if (p.currentFileBytes > p.fileDownloadSize && p.fileIndex < p.fileCount) ++torn_;
            if (p.currentFileBytes > p.downloadedBytes) ++torn_;
            sink_ += int(p.state) + int(p.error) + p.totalBytes + p.checkLineCount +
                     p.repackNameCount + p.fileName.size() + p.checkName.size() +
                     p.repackName.size() + scanner.continueQuery.load();
            ++polls_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~StatusPoller() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long polls() const { return polls_; }
  // Snapshots whose figures contradict each other (a file's bytes beyond its size, or beyond
  // the bytes of the whole run).
  long torn() const { return torn_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> polls_{0};
  std::atomic<long> torn_{0};
  long sink_ = 0;
  std::thread thread_;
};

// Waits on the scanner's own run-end signal (or until the time is up); answers the state.
inline patch::UpdateScanner::ScannerState WaitUntilIdle(patch::UpdateScanner& scanner,
                                                        int timeoutMs = 20000) {
  scanner.WaitForRunEnd(std::chrono::milliseconds(timeoutMs));
  return scanner.state.load();
}

// A TCP peer on 127.0.0.1 with an ephemeral port that plays a script against one client:
// expect bytes, send bytes, pause, close. Everything the client sent is kept in received().
class ScriptedPeer {
 public:
  struct Step {
    enum Kind { Expect, Send, Pause, Close, WaitClose } kind;
    std::string bytes;
    int ms = 0;
  };
  static Step Expect(std::string b) { return {Step::Expect, std::move(b)}; }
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

// Little-endian 32-bit as four bytes.
inline std::string Le32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return std::string{char(u & 0xFF), char((u >> 8) & 0xFF), char((u >> 16) & 0xFF), char(u >> 24)};
}

// A compressed block of `count` copies of `piece`, deflated a piece at a time so that the text
// itself is never held: the block can announce far more than a test may allocate.
inline std::string RepeatedBlock(const std::string& piece, size_t count) {
  std::string unit;
  while (unit.size() < 65536) unit += piece;
  const size_t perUnit = unit.size() / piece.size();
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  std::string stream;
  std::vector<char> out(65536);
  size_t left = count;
  int flush = Z_NO_FLUSH;
  do {
    const size_t n = std::min(left, perUnit);
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(unit.data());
    z.avail_in = static_cast<uInt>(n * piece.size());
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      stream.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return std::string("\x00\x51\x3F\x99\x1A", 5) + Le32(static_cast<int32_t>(piece.size() * count)) +
         Le32(static_cast<int32_t>(stream.size())) + stream;
}

}  // namespace scanner_test

// Fixtures of the scanner's tests: a recording download handler, a poller that reads the
// scanner's fields the way the status display does, and check-list blocks; the shared pieces
// (temporary folder, recording log, scripted peer) come from tests/support.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
#include "patch/run_reporter.h"
#include "patch/update_scanner.h"
#include "tests/support/process_guards.h"
#include "tests/support/recording_log.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_folder.h"

namespace scanner_test {

using test_support::ClosedPort;
using test_support::LogLine;
using test_support::RecordingLog;
using test_support::ScopedWorkingDir;
using test_support::ScriptedPeer;
using test_support::TempDir;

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
  // Reads the waiting download back and records it as ApplyFile does (through the virtual
  // ApplyFile, so a test's override sees every file); also records where the download waited.
  int32_t ApplyDownloadedFile(const std::string& targetName, int32_t version,
                              const std::string& path, uint64_t dataSize,
                              const std::string& checksum, int32_t size, int32_t local,
                              bool recovery) override {
    std::string bytes = ReadPart(path);
    {
      std::lock_guard<std::mutex> lock(mutex);
      partPaths.push_back(path);
      if (bytes.size() != dataSize) partSizeMismatches.push_back(path);
    }
    return ApplyFile(targetName, version, reinterpret_cast<const uint8_t*>(bytes.data()),
                     bytes.size(), checksum, size, local, recovery);
  }
  static std::string ReadPart(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buffer[8192];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
      std::fclose(f);
    }
    return bytes;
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
  std::vector<std::string> partPaths;           // where each applied download waited
  std::vector<std::string> partSizeMismatches;  // ".part" files of another size than announced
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
                     p.repackName.size() + scanner.GetProgress().continueQuery;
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
  return scanner.GetProgress().state;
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

// Keeps what a run asked to show the player.
class RecordingReporter : public patch::RunReporter {
 public:
  void ShowFailure(const platform::Status& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(status);
  }
  void ShowStorageError(const platform::Status& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    storageErrors_.push_back(error);
  }
  std::vector<platform::Status> Failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  size_t StorageErrorCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return storageErrors_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.clear();
    storageErrors_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::Status> failures_;
  std::vector<platform::Status> storageErrors_;
};

}  // namespace scanner_test

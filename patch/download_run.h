// Pieces of the download run that the run shares with its tests: the in-memory sink and the
// per-run cache of download servers. Everything here belongs to the download run's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "patch/connection.h"
#include "patch/transfer.h"

class UpdateScanner;

// Keeps one downloaded file in memory, summing its bytes and counting progress on the scanner.
// Refuses a piece once the scanner is cancelled or the file would outgrow its announced size.
class myInternetFileWriter : public XInternetFileWriter2 {
 public:
  // Reserves room for the announced size up front (bounded by SinkReserveSize), so the queue
  // never reallocates per piece.
  myInternetFileWriter(UpdateScanner& scanner, int32_t downloadSize);
  ~myInternetFileWriter() override = default;

  bool Write(const void* data, int size) override;
  bool IsCancelled() override;

  int32_t written() const { return written_; }
  uint32_t sum() const { return sum_; }
  std::string ChecksumText() const;
  const uint8_t* data() { return queue_.GetBuffer(); }
  size_t size() const { return queue_.GetSize(); }

 private:
  UpdateScanner& scanner_;
  int32_t downloadSize_;
  XPlainQueue queue_;
  int32_t written_ = 0;
  uint32_t sum_ = 0;
};

// One chosen download server of an application name form.
struct ServerRecord {
  std::string appName;
  std::string host;      // host text with its scheme marker
  std::string basePath;  // "" or "/..." without a trailing "/"
  XInternetSession2* transfer = nullptr;  // owned by the cache's map
};

// The servers chosen during one download run. Forms whose servers share a host text share one
// transfer object.
struct ServerCache {
  explicit ServerCache(uint32_t seed) : random(seed) {}

  std::deque<ServerRecord> records;  // deque: records keep their addresses
  std::map<std::string, std::unique_ptr<XInternetSession2>> transfers;
  std::minstd_rand random;
};

// Splits a server text into host (up to the first "/") and base path (one trailing "/" removed).
void SplitServerText(const std::string& server, std::string& host, std::string& basePath);
ServerRecord* FindServerRecord(ServerCache& cache, const std::string& appName);
// The record of `appName`: found, or made from a server whose host already has a transfer
// object, or from a randomly chosen server with a new transfer object. Null when none could be
// made.
ServerRecord* GetServerRecord(const std::string& appName, const std::vector<std::string>& servers,
                              ServerCache& cache);

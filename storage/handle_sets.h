// The archive's open data files, one set of handles per thread that uses the archive.
//
// At most `maxSets` threads keep a set; a new thread's set drops the least recently used one,
// whose handles are flushed first. A dropped handle stays open for the files and calls still
// holding it. Thread-safe: every member takes the lock.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/lock.h"
#include "platform/status.h"
#include "storage/archive_format.h"

namespace storage {

// A data file's failure. The player has always been shown these without a path, so the path
// goes into the context only.
platform::Status DataFileFailure(platform::SystemError error, std::string context);

class HandleSets {
 public:
  explicit HandleSets(int maxSets) : maxSets_(maxSets), lock_("HandleSets") {}
  ~HandleSets() { CloseAll(); }
  HandleSets(const HandleSets&) = delete;
  HandleSets& operator=(const HandleSets&) = delete;

  // The calling thread's handle of data file `dataFile` (0..7); `open` opens it on the thread's
  // first use, and its failure is answered.
  using Opener = std::function<platform::Status(platform::File& file)>;
  platform::Status Acquire(int dataFile, const Opener& open,
                           std::shared_ptr<platform::File>& handle);
  // Flushes every open handle; the first failure, naming no path.
  platform::Status SyncAll();
  // Flushes and drops every set.
  void CloseAll();
  size_t Count();
  bool Has(std::thread::id thread);

 private:
  struct Set {
    std::thread::id thread;
    std::array<std::shared_ptr<platform::File>, kDataFileCount> handles;
  };
  static void Close(Set& set);

  int maxSets_;
  platform::RecursiveLock lock_;
  std::vector<Set> sets_;  // least recently used first
};

}  // namespace storage

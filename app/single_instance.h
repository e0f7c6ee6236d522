// One launcher per application name on the machine: an exclusive flock on a lock file in /tmp
// named after "Global\" + application name + "_LAUNCHER", held until Release or destruction. The
// descriptor is not inherited by children (the game client, a restarted launcher).
// UI thread only; never throws.
#pragma once

#include <string>

#include "platform/owned_files.h"

namespace app {

class SingleInstance {
 public:
  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the lock; false when another holds it or the file cannot be
  // opened (LastError tells which: EWOULDBLOCK for another holder). `folder` exists for tests.
  bool Acquire(const std::string& appName, const std::string& folder = "/tmp");
  void Release();
  bool Held() const { return lock_.Held(); }
  platform::SystemError LastError() const { return lastError_; }
  // The lock file's path for an application name (blanks and "/" in the name become "_").
  static std::string LockPath(const std::string& appName, const std::string& folder = "/tmp");

 private:
  platform::FileLock lock_;
  platform::SystemError lastError_;
};

}  // namespace app

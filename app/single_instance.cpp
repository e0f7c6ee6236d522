/*
 * Builds the lock file's path from the application name and takes the exclusive lock on it.
 */
#include "app/single_instance.h"

namespace app {

std::string SingleInstance::LockPath(const std::string& appName, const std::string& folder) {
  std::string name = "Global\\" + appName + "_LAUNCHER";
  for (char& c : name) {
    if (c == '/' || c == ' ' || c == '\0') c = '_';
  }
  // An empty folder also means /tmp; "My App" gives "/tmp/Global\My_App_LAUNCHER.lock".
  return (folder.empty() ? std::string("/tmp") : folder) + "/" + name + ".lock";
}

bool SingleInstance::Acquire(const std::string& appName, const std::string& folder) {
  bool busy = false;
  return lock_.TryLock(LockPath(appName, folder), busy, lastError_);
}

void SingleInstance::Release() { lock_.Release(); }

}  // namespace app

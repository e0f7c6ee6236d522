#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace app {

std::string SingleInstance::LockPath(const std::string& appName, const std::string& folder) {
  std::string name = "Global\\" + appName + "_LAUNCHER";
  for (char& c : name) {
    if (c == '/' || c == ' ' || c == '\0') c = '_';
  }
  return (folder.empty() ? std::string("/tmp") : folder) + "/" + name + ".lock";
}

bool SingleInstance::Acquire(const std::string& appName, const std::string& folder) {
  if (fd_ >= 0) return true;
  const int fd = ::open(LockPath(appName, folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void SingleInstance::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace app

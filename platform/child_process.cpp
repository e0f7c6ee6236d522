// The parts of ChildProcess that are the same on every system; starting, waiting and ending a
// child are the system's (platform/posix, platform/windows).
#include "platform/process.h"

#include <utility>

namespace platform {

ChildProcess::~ChildProcess() { Release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    handle_ = std::exchange(other.handle_, nullptr);
    exited_ = std::exchange(other.exited_, false);
    terminated_ = other.terminated_;
    exitCode_ = other.exitCode_;
    signal_ = other.signal_;
  }
  return *this;
}

}  // namespace platform

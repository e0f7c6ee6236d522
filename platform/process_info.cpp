// The test override of the process's command line, on every system.
#include "platform/process_info.h"

#include <mutex>

#include "platform/os.h"

namespace platform {

namespace {

std::mutex& OverrideMutex() {
  static std::mutex m;
  return m;
}
bool g_hasOverride = false;
std::string g_override;

}  // namespace

std::string ProcessCommandLine() {
  {
    std::lock_guard<std::mutex> guard(OverrideMutex());
    if (g_hasOverride) return g_override;
  }
  return SystemCommandLine();
}

void SetProcessCommandLineForTesting(const std::string& commandLine) {
  std::lock_guard<std::mutex> guard(OverrideMutex());
  g_hasOverride = true;
  g_override = commandLine;
}

}  // namespace platform

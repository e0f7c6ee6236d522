/*
 * Writes timestamped lines to stderr under a program name that SetLogProgram can replace. Both
 * functions take the same function-local mutex, so a rename never lands inside a line and lines
 * from different threads never mix. The time is read before the lock is taken.
 */
#include "server/server_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace server {
namespace {

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

std::string& Program() {
  static std::string name = "virelda";
  return name;
}

}  // namespace

void SetLogProgram(std::string_view program) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Program() = std::string(program);
}

void LogLine(std::string_view text) {
  platform::LocalTime t = platform::NowLocal();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::lock_guard<std::mutex> lock(LogMutex());
  std::string line = stamp + Program() + ": " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace server

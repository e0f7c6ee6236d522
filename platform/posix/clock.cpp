/*
 * Clock and sleep helpers built on std::chrono and the C time functions.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace platform {

uint32_t TickCountMs() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Truncated to 32 bits, the count wraps every 2^32 ms, about 49.7 days, so across a wrap only
  // differences between readings stay meaningful.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

LocalTime NowLocal() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments.
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                   parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace platform

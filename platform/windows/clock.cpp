#include "platform/clock.h"

#include <windows.h>

#include <chrono>
#include <ctime>

namespace platform {

// The steady clock rather than GetTickCount: the tick count moves in 15.6 ms steps, so a sleep
// of 20 ms could read as 16.
uint32_t TickCountMs() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SleepMs(uint32_t milliseconds) { ::Sleep(milliseconds); }

LocalTime NowLocal() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace platform

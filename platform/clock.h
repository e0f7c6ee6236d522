// Ticks, sleeping and the local clock.
//
// Contract: ticks are milliseconds of a monotonic
// clock kept in 32 bits, wrapping at 2^32; compare them by unsigned difference.
#pragma once

#include <cstdint>

namespace platform {

uint32_t TickCountMs();
void SleepMs(uint32_t milliseconds);

struct LocalTime {
  int year;   // e.g. 2024
  int month;  // 1..12
  int day;    // 1..31
  int hour;   // 0..23
  int minute;
  int second;
};
LocalTime NowLocal();
// Seconds since the epoch (the C run time's current time).
int64_t NowSeconds();

}  // namespace platform

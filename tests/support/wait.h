// Waiting for a condition another thread or process brings about, with a deadline: the
// condition is polled every few milliseconds; the answer says whether it came true in time.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace test_support {

constexpr std::chrono::milliseconds kDefaultWait{15000};

// True as soon as done() is; false when it is still false at the deadline.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds timeout = kDefaultWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The first non-empty answer of probe(); empty when none came before the deadline.
template <typename Probe>
std::string WaitForText(Probe&& probe, std::chrono::milliseconds timeout = kDefaultWait) {
  std::string value;
  WaitUntil([&] { return !(value = probe()).empty(); }, timeout);
  return value;
}

}  // namespace test_support

/*
 * Implements RecursiveLock over a std::recursive_mutex, counting held levels in depth_ so that
 * IsLocked can answer without taking the mutex.
 */
#include "platform/lock.h"

namespace platform {

void RecursiveLock::Lock() {
  mutex_.lock();
  depth_.fetch_add(1, std::memory_order_relaxed);
}

bool RecursiveLock::TryLock() {
  if (!mutex_.try_lock()) return false;
  depth_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void RecursiveLock::Unlock() {
  depth_.fetch_sub(1, std::memory_order_relaxed);
  mutex_.unlock();
}

// The answer says whether any thread holds the lock, not whether the caller does.
bool RecursiveLock::IsLocked() { return depth_.load(std::memory_order_relaxed) != 0; }

}  // namespace platform

#include "platform/lock.h"

void XCriticalSection::Lock() {
  mutex_.lock();
  depth_.fetch_add(1, std::memory_order_relaxed);
}

bool XCriticalSection::TryLock() {
  if (!mutex_.try_lock()) return false;
  depth_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void XCriticalSection::Unlock() {
  depth_.fetch_sub(1, std::memory_order_relaxed);
  mutex_.unlock();
}

bool XCriticalSection::IsLocked() { return depth_.load(std::memory_order_relaxed) != 0; }

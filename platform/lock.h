// The lock interface of the launcher and its re-entrant implementation.
//
// Contract: RecursiveLock is re-entrant; the holding thread may lock again and must unlock as
// often. lockFile/lockLine record the most recent acquirer's source location for diagnostics;
// owners write them right after acquiring and nothing reads them back.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class Lockable {
 public:
  explicit Lockable(std::string name = {}) : name(std::move(name)) {}
  virtual ~Lockable() = default;

  virtual void Lock() = 0;
  virtual bool TryLock() { return false; }
  virtual void Unlock() = 0;
  virtual bool IsLocked() = 0;

  std::string name;
  std::atomic<const char*> lockFile{""};
  std::atomic<int> lockLine{0};
};

class RecursiveLock : public Lockable {
 public:
  explicit RecursiveLock(std::string name = {}) : Lockable(std::move(name)) {}

  void Lock() override;
  bool TryLock() override;
  void Unlock() override;
  bool IsLocked() override;

 private:
  std::recursive_mutex mutex_;
  std::atomic<int> depth_{0};
};

// Holds an Lockable for a scope and records the acquiring location.
class ScopedLock {
 public:
  ScopedLock(Lockable& lock, const char* file, int line) : lock_(lock) {
    lock_.Lock();
    lock_.lockFile = file;
    lock_.lockLine = line;
  }
  ~ScopedLock() { lock_.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lockable& lock_;
};

}  // namespace platform

// One bound on the request bytes that all connections of a server hold at once.
//
// Each connection joins with an eviction callback, asks before it keeps more bytes (Grow) and
// gives back what it no longer holds (Shrink, Leave). When a Grow would pass the bound, the
// largest holders are evicted first until the new bytes fit: a holder other than the asking one
// loses its share at once and its callback runs (once, after the lock is released, on the
// asking thread); when the asking holder itself would be the largest, Grow answers false and
// the asker must drop its bytes. An evicted holder's later Grow calls answer false.
//
// Thread-safe (one mutex); no call throws except by running out of memory while joining.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace server {

class RequestBudget {
 public:
  using Id = uint64_t;
  explicit RequestBudget(size_t limit) : limit_(limit) {}

  Id Join(std::function<void()> evict);
  bool Grow(Id id, size_t more);
  void Shrink(Id id, size_t less);
  void Leave(Id id);

  size_t limit() const { return limit_; }
  size_t Total() const;

 private:
  struct Holder {
    size_t held = 0;
    bool evicted = false;
    std::function<void()> evict;
  };
  // Takes `holder`'s share out of the total; the caller holds the lock.
  void Drop(Id id, Holder& holder);

  const size_t limit_;
  mutable std::mutex mutex_;
  size_t total_ = 0;
  Id next_ = 1;
  std::unordered_map<Id, Holder> holders_;
  std::set<std::pair<size_t, Id>> bySize_;  // holders with a share, ascending
};

}  // namespace server

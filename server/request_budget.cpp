/*
 * Keeps one shared byte bound. Each holder's share sits in holders_ and, while above zero, in
 * bySize_ ordered by (size, id), so the largest holder is the set's last element. Grow evicts from
 * that end until the request fits or the asker would itself be the largest; Shrink and Leave only
 * give bytes back. total_ changes only together with bySize_ entries, so it stays the sum of the
 * shares.
 */
#include "server/request_budget.h"

#include <vector>

namespace server {

RequestBudget::Id RequestBudget::Join(std::function<void()> evict) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids start at 1 and only increase, so an id freed by Leave is never handed out again.
  Id id = next_++;
  holders_[id].evict = std::move(evict);
  return id;
}

void RequestBudget::Drop(Id id, Holder& holder) {
  // Zero shares are never in bySize_, so only a positive share has an entry to erase.
  if (holder.held > 0) bySize_.erase({holder.held, id});
  total_ -= holder.held;
  holder.held = 0;
}

bool RequestBudget::Grow(Id id, size_t more) {
  std::vector<std::function<void()>> evicted;
  bool granted = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto self = holders_.find(id);
    if (self == holders_.end() || self->second.evicted) return false;
    Holder& me = self->second;
    const size_t wanted = me.held + more;
    while (granted && total_ + more > limit_) {
      auto largest = bySize_.empty() ? bySize_.end() : std::prev(bySize_.end());
      // Example with limit 100: A holds 60 and B, holding 0, asks 50; 60 > 50, so A is evicted and
      // B gets 50. Had B asked 70, 60 <= 70 and B itself is evicted.
      if (largest == bySize_.end() || largest->second == id || largest->first <= wanted) {
        // The asker would hold the most: it gives up its bytes, not another holder.
        me.evicted = true;
        Drop(id, me);
        granted = false;
        break;
      }
      Holder& victim = holders_[largest->second];
      victim.evicted = true;
      Drop(largest->second, victim);
      // The callback is moved out so it runs at most once, and it is called only after the lock is
      // released.
      if (victim.evict) evicted.push_back(std::move(victim.evict));
    }
    // A zero-byte Grow succeeds without touching the share.
    if (granted && more > 0) {
      if (me.held > 0) bySize_.erase({me.held, id});
      me.held = wanted;
      total_ += more;
      bySize_.insert({me.held, id});
    }
  }
  for (auto& evict : evicted) evict();
  return granted;
}

void RequestBudget::Shrink(Id id, size_t less) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = holders_.find(id);
  if (it == holders_.end() || it->second.held == 0) return;
  Holder& h = it->second;
  bySize_.erase({h.held, id});
  if (less > h.held) less = h.held;
  h.held -= less;
  total_ -= less;
  if (h.held > 0) bySize_.insert({h.held, id});
}

void RequestBudget::Leave(Id id) {
  // Declared before the lock guard, so it is destroyed after the guard unlocks: the callback's
  // captures are released without the mutex held.
  std::function<void()> keep;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = holders_.find(id);
  if (it == holders_.end()) return;
  Drop(id, it->second);
  keep = std::move(it->second.evict);
  holders_.erase(it);
}

size_t RequestBudget::Total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

}  // namespace server

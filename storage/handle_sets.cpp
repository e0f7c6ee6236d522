/*
 * Keeps a list of per-thread handle sets under one recursive lock, ordered from least to most
 * recently used. Acquire finds or adds the caller's set, evicts sets from the front beyond
 * maxSets_, and opens a data file through the caller's Opener on first use. Handles are shared
 * pointers, so eviction and CloseAll flush and drop only the set's references, and holders keep
 * the file open.
 */
#include "storage/handle_sets.h"

#include <algorithm>

namespace storage {

using platform::ScopedLock;

namespace {

constexpr const char* kLockOwner = "HandleSets";

}  // namespace

platform::Status DataFileFailure(platform::SystemError error, std::string context) {
  // Only the failure's kind is derived from the error through FromSystem; the caller's context is
  // kept as given.
  return platform::Status::Failure(platform::Status::FromSystem(error).kind(), error, {},
                                   std::move(context));
}

void HandleSets::Close(Set& set) {
  for (auto& handle : set.handles) {
    if (handle && handle->IsOpen()) handle->Sync();
    // Files and calls still holding the handle keep it open until they let go.
    handle.reset();
  }
}

platform::Status HandleSets::Acquire(int dataFile, const Opener& open,
                                     std::shared_ptr<platform::File>& handle) {
  // Cleared first so that any failure returns with no handle.
  handle.reset();
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  std::thread::id self = std::this_thread::get_id();
  auto it = std::find_if(sets_.begin(), sets_.end(),
                         [self](const Set& set) { return set.thread == self; });
  if (it != sets_.end()) {
    std::rotate(it, it + 1, sets_.end());  // most recently used goes last
  } else {
    sets_.push_back(Set{self, {}});
    // The new set is last, so eviction takes the older sets from the front.
    while (static_cast<int>(sets_.size()) > maxSets_) {
      Close(sets_.front());
      sets_.erase(sets_.begin());
    }
  }
  Set& set = sets_.back();
  if (!set.handles[dataFile]) {
    auto file = std::make_shared<platform::File>();
    // On failure the slot stays empty, and this thread's next Acquire tries to open the file
    // again.
    if (platform::Status opened = open(*file); !opened.ok()) return opened;
    set.handles[dataFile] = std::move(file);
  }
  handle = set.handles[dataFile];
  return platform::Status::Ok();
}

platform::Status HandleSets::SyncAll() {
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  for (Set& set : sets_) {
    for (auto& handle : set.handles) {
      // Stops at the first failing handle, so later handles are not flushed by this call.
      if (handle && handle->IsOpen() && !handle->Sync()) {
        return DataFileFailure(handle->LastError(), "sync " + handle->AdmittedPath());
      }
    }
  }
  return platform::Status::Ok();
}

void HandleSets::CloseAll() {
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  for (Set& set : sets_) Close(set);
  sets_.clear();
}

size_t HandleSets::Count() {
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  return sets_.size();
}

bool HandleSets::Has(std::thread::id thread) {
  ScopedLock guard(lock_, kLockOwner, __LINE__);
  return std::any_of(sets_.begin(), sets_.end(),
                     [thread](const Set& set) { return set.thread == thread; });
}

}  // namespace storage

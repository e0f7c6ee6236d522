// The one archive of the process (the packed archive in the working directory).
// UpdateApplier::Init opens it on first need; the repacking swap destroys it (the next Init
// opens it again); at process exit it is destroyed without saving its index.
//
// Contract: the pointer may be read from any thread; opening and destroying happen while no run
// is using the archive (the controller starts one run at a time).
#pragma once

#include <memory>

namespace platform {
class Env;
}
namespace storage {
class PackedArchive;
}

namespace apply {

storage::PackedArchive* SharedArchive();
// Creates it over `env` and runs OpenArchive when there is none; false (and none) when opening
// failed.
bool OpenSharedArchive(platform::Env& env);
// Destroys it without saving its index.
void DestroySharedArchive();
// Runs `action` on the owning pointer under the slot's lock (the repacking swap destroys it).
template <class Action>
auto WithSharedArchiveSlot(Action&& action);

// ---- implementation detail ----
// The owning pointer, and the lock that guards it.
std::unique_ptr<storage::PackedArchive>& SharedArchiveOwnerUnlocked();
void LockSharedArchiveOwner();
void UnlockSharedArchiveOwner();

template <class Action>
auto WithSharedArchiveSlot(Action&& action) {
  struct Guard {
    Guard() { LockSharedArchiveOwner(); }
    ~Guard() { UnlockSharedArchiveOwner(); }
  } guard;
  return action(SharedArchiveOwnerUnlocked());
}

}  // namespace apply

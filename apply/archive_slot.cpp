/*
 * Holds the process's single packed archive in a function-local owner guarded by a recursive
 * mutex, so code running under WithSharedArchiveSlot's lock can still call these functions on the
 * same thread.
 */
#include "apply/archive_slot.h"

#include <atomic>
#include <mutex>

#include "platform/env.h"
#include "storage/packed_archive.h"

namespace apply {

using storage::PackedArchive;

namespace {

std::recursive_mutex& SlotMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::unique_ptr<PackedArchive>& Slot() {
  static std::unique_ptr<PackedArchive> slot;
  return slot;
}

}  // namespace

std::unique_ptr<PackedArchive>& SharedArchiveOwnerUnlocked() { return Slot(); }
void LockSharedArchiveOwner() { SlotMutex().lock(); }
void UnlockSharedArchiveOwner() { SlotMutex().unlock(); }

PackedArchive* SharedArchive() {
  std::lock_guard<std::recursive_mutex> lock(SlotMutex());
  return Slot().get();
}

bool OpenSharedArchive(platform::Env& env) {
  std::lock_guard<std::recursive_mutex> lock(SlotMutex());
  // An archive already open is kept; a failed open discards the new one and leaves the slot empty.
  if (Slot()) return true;
  auto archive = std::make_unique<PackedArchive>(env);
  if (!archive->OpenArchive().ok()) return false;
  Slot() = std::move(archive);
  return true;
}

void DestroySharedArchive() {
  std::lock_guard<std::recursive_mutex> lock(SlotMutex());
  Slot().reset();
}

}  // namespace apply

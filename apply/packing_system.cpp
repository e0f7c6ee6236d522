/*
 * Holds one process-wide KPackingFileSystem in a static slot guarded by a recursive mutex.
 * OpenPackingFileSystem fills the slot once, PackingFileSystem reads it, and
 * DestroyPackingFileSystem empties it; the unlocked accessor and the explicit lock and unlock let
 * a caller hold the mutex across several steps.
 */
#include "apply/packing_system.h"

#include <atomic>
#include <mutex>

#include "storage/packing_file_system.h"

namespace {

// Recursive, so a thread that holds the lock through LockPackingFileSystemSlot can still call the
// locking functions below.
std::recursive_mutex& SlotMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::unique_ptr<KPackingFileSystem>& Slot() {
  static std::unique_ptr<KPackingFileSystem> slot;
  return slot;
}

}  // namespace

std::unique_ptr<KPackingFileSystem>& PackingFileSystemSlotUnlocked() { return Slot(); }
void LockPackingFileSystemSlot() { SlotMutex().lock(); }
void UnlockPackingFileSystemSlot() { SlotMutex().unlock(); }

KPackingFileSystem* PackingFileSystem() {
  std::lock_guard<std::recursive_mutex> lock(SlotMutex());
  return Slot().get();
}

bool OpenPackingFileSystem() {
  std::lock_guard<std::recursive_mutex> lock(SlotMutex());
  if (Slot()) return true;
  auto fileSystem = std::make_unique<KPackingFileSystem>();
  // A failed open leaves the slot empty, so a later call tries again.
  if (!fileSystem->OpenArchive()) return false;
  Slot() = std::move(fileSystem);
  return true;
}

void DestroyPackingFileSystem() {
  std::lock_guard<std::recursive_mutex> lock(SlotMutex());
  Slot().reset();
}

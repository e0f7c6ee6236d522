/*
 * Ends a repacking run by handing the shared archive slot to storage::FinishRepacking, with the
 * caller's log and failure callbacks passed through.
 */
#include "apply/archive_swap.h"

#include <memory>

#include "apply/archive_slot.h"
#include "storage/packed_archive.h"
#include "storage/repacking.h"

namespace apply {

bool SwapRepackedArchive(bool succeeded, const std::function<void(int, const std::string&)>& log,
                         const std::function<void(const platform::Status&)>& failed) {
  // Stays null when `failed` is empty, so no failure is reported.
  storage::SwapReporter report = nullptr;
  if (failed) {
    report = [&failed](const platform::Status& failure) { failed(failure); };
  }
  return WithSharedArchiveSlot([&](std::unique_ptr<storage::PackedArchive>& owner) {
    // An empty slot has no archive to close, so nothing is swapped and the answer is false.
    if (!owner) return false;
    return storage::FinishRepacking(owner, succeeded, log, report);
  });
}

}  // namespace apply

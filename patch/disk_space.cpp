/*
 * Compares the free space of a path's file system with a needed byte count, and logs and reports a
 * no-space failure through the run when it falls short.
 */
#include "patch/disk_space.h"

#include <cerrno>

#include "patch/scan_run.h"
#include "platform/system_error.h"

namespace patch {

namespace {

// Whole MiB, rounded up so that a shortfall never reads as "0 MiB needed".
long long MiB(uint64_t bytes) {
  // Adding one MiB less a byte before the shift rounds up: 1 byte gives 1, and 1048577 bytes give
  // 2.
  return static_cast<long long>((bytes + (uint64_t{1} << 20) - 1) >> 20);
}

}  // namespace

bool CheckDiskSpace(ScanRun& run, platform::Env& env, const std::string& path, uint64_t needed,
                    const char* task) {
  uint64_t free = 0;
  if (const platform::Status known = env.FreeSpace(path, free); !known.ok()) {
    run.Log(2, "Free disk space of %s unknown (%s); going ahead.", path,
            platform::SystemErrorText(known.error()));
    return true;
  }
  if (free >= needed) return true;
  const long long neededMiB = MiB(needed);
  // Free space rounds down, so needing 1.5 MiB with 1.4 MiB free logs 2 needed and 1 free.
  const long long freeMiB = static_cast<long long>(free >> 20);
  run.Log(3, "Not enough free disk space to %s: %d MiB needed, %d MiB free.", task, neededMiB,
          freeMiB);
  // Without a reporter, only the log line records the shortfall.
  if (RunReporter* reporter = run.reporter()) {
    reporter->ShowFailure(platform::Status::FromSystem(
        platform::ErrnoError(ENOSPC), path,
        "Not enough free disk space to " + std::string(task) + ": " + std::to_string(neededMiB) +
            " MiB needed, " + std::to_string(freeMiB) + " MiB free."));
  }
  return false;
}

}  // namespace patch

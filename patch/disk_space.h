// The free-space check before work that writes much (a download run, a repacking run).
//
// CheckDiskSpace(run, env, path, needed, task): true when the file system of `path` (as `env`
// tells it) has at least
// `needed` bytes free, or when the free space cannot be learnt (the work then goes ahead and
// fails where a write fails, as it would without the check). Otherwise: logs one level-3 line
// through the run, hands the run's reporter a NoSpace status (ENOSPC, context "Not enough
// free disk space to <task>: N MiB needed, M MiB free.") and answers false, before anything was
// written. Runs on the calling worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"

namespace patch {

class ScanRun;

// Room kept on top of what the work itself writes: the archive index, the version stamps, the
// log, a sibling file being replaced.
inline constexpr uint64_t kDiskSpaceMargin = uint64_t{8} << 20;

bool CheckDiskSpace(ScanRun& run, platform::Env& env, const std::string& path, uint64_t needed,
                    const char* task);

}  // namespace patch

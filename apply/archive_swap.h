// The end of a repacking run: the shared archive object goes (its index is not saved), then the
// repacked files take the place of the archive's files when the run succeeded, or are deleted.
// The next UpdateApplier::Init opens the archive again.
//
// Contract: runs on the repacking run's worker while nothing else uses the archive.
#pragma once

#include <functional>
#include <string>

#include "platform/status.h"

namespace apply {

// True when the repacked archive is in place. `log` receives the run's lines (level, text);
// `failed` each failure of the system on the way. Either may be empty.
bool SwapRepackedArchive(bool succeeded, const std::function<void(int, const std::string&)>& log,
                         const std::function<void(const platform::Status&)>& failed);

}  // namespace apply

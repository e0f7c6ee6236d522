// The process's command line, on every system.
#include "platform/process_info.h"

#include "build_config.h"
#include "platform/os.h"

namespace platform {

// For example, "/opt/game/launcher" with "x" gives "/opt/game/x", then "/opt/game/../" +
// VIRELDA_COMPANION_DIR + "/x".
std::vector<std::string> CompanionFileCandidates(const std::string& program,
                                                 const std::string& file) {
  // Either separator counts, so Windows and POSIX paths both split at their last separator.
  const std::string::size_type slash = program.find_last_of("/\\");
  // A bare program name with no separator searches the current folder ".".
  const std::string folder = slash == std::string::npos ? "." : program.substr(0, slash);
  return {folder + "/" + file, folder + "/../" + VIRELDA_COMPANION_DIR + "/" + file};
}

std::string ProcessCommandLine() { return SystemCommandLine(); }

}  // namespace platform

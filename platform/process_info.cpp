// The process's command line, on every system.
#include "platform/process_info.h"

#include "platform/os.h"

namespace platform {

std::string ProcessCommandLine() { return SystemCommandLine(); }

}  // namespace platform

/*
 * Maps a SystemError to its text: three fixed sentences for the launcher's own numbers, and the
 * system's text for errno values.
 */
#include "platform/system_error.h"

#include "platform/os.h"

namespace platform {

std::string SystemErrorText(SystemError error) {
  // The domain decides first because numbers overlap, so launcher 11 means bad format, not EAGAIN.
  if (error.domain == ErrorDomain::Launcher) {
    if (error == kErrorBadFormat)
      return "An attempt was made to load a program with an incorrect format.";
    if (error == kErrorWriteFault) return "The system cannot write to the specified device.";
    if (error == kErrorReadFault) return "The system cannot read from the specified device.";
    return "Unknown error";
  }
  return OsErrorText(error.code);
}

}  // namespace platform

#include "platform/system_error.h"

#include <cstring>

namespace platform {

std::string SystemErrorText(SystemError error) {
  if (error.domain == ErrorDomain::Launcher) {
    if (error == kErrorBadFormat)
      return "An attempt was made to load a program with an incorrect format.";
    if (error == kErrorWriteFault) return "The system cannot write to the specified device.";
    if (error == kErrorReadFault) return "The system cannot read from the specified device.";
    return "Unknown error";
  }
  char buffer[256];
  // GNU strerror_r returns the text (possibly a static one), never fails.
  const char* text = ::strerror_r(error.code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace platform

#include "platform/system_error.h"

#include <cstring>

namespace platform {

std::string SystemErrorText(int code) {
  switch (code) {
    case kErrorBadFormat:
      return "An attempt was made to load a program with an incorrect format.";
    case kErrorWriteFault:
      return "The system cannot write to the specified device.";
    case kErrorReadFault:
      return "The system cannot read from the specified device.";
    default:
      break;
  }
  char buffer[256];
  // GNU strerror_r returns the text (possibly a static one), never fails.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace platform

// Error numbers shown to the player, and their texts.
//
// Two domains never mix: an errno value (Errno) and the launcher's own numbers (Launcher: 11 bad
// format, 29 write fault, 30 read fault). The numbers overlap (11, 29 and 30 are also EAGAIN,
// ESPIPE and EROFS), so a number travels with its domain as a SystemError. An errno value is
// captured where the failing call returns, before anything else can change errno.
//
// SystemErrorText(error): the launcher's text for its own numbers, strerror's for errno values.
// Pure; thread-safe.
#pragma once

#include <string>

namespace platform {

enum class ErrorDomain { Errno, Launcher };

struct SystemError {
  ErrorDomain domain = ErrorDomain::Errno;
  int code = 0;
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

inline constexpr SystemError ErrnoError(int value) { return {ErrorDomain::Errno, value}; }

inline constexpr SystemError kErrorBadFormat{ErrorDomain::Launcher, 11};
inline constexpr SystemError kErrorWriteFault{ErrorDomain::Launcher, 29};
inline constexpr SystemError kErrorReadFault{ErrorDomain::Launcher, 30};

// A failed write or read: the errno value captured at the failing call, or, when the call set
// none (a short transfer), the launcher's write or read fault.
inline constexpr SystemError WriteFailure(int capturedErrno) {
  return capturedErrno != 0 ? ErrnoError(capturedErrno) : kErrorWriteFault;
}
inline constexpr SystemError ReadFailure(int capturedErrno) {
  return capturedErrno != 0 ? ErrnoError(capturedErrno) : kErrorReadFault;
}

std::string SystemErrorText(SystemError error);
// The text of an errno value.
inline std::string SystemErrorText(int errnoValue) {
  return SystemErrorText(ErrnoError(errnoValue));
}

}  // namespace platform

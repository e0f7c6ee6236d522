/*
 * Builds statuses from captured system errors, picking the kind from the error number, and renders
 * a failure as the text shown to the player.
 */
#include "platform/status.h"

#include "platform/os.h"

namespace platform {

Status Status::FromSystem(SystemError error, std::string subject, std::string context) {
  StatusKind kind = StatusKind::Io;
  if (error.domain == ErrorDomain::Errno) {
    if (OsErrorMeansNotFound(error.code)) kind = StatusKind::NotFound;
    // Checked after NotFound, so a code matching both ends as NoSpace.
    if (OsErrorMeansNoSpace(error.code)) kind = StatusKind::NoSpace;
  } else if (error == kErrorBadFormat) {
    kind = StatusKind::BadData;
  }
  return Failure(kind, error, std::move(subject), std::move(context));
}

std::string Status::Text() const {
  if (ok()) return {};
  // For example, ErrnoError(13) about "a.dat" reads as that errno's text, then "(13) - a.dat".
  std::string text = SystemErrorText(error_) + "(" + std::to_string(error_.code) + ")";
  if (!subject_.empty()) text += " - " + subject_;
  return text;
}

}  // namespace platform

#include "platform/status.h"

#include <cerrno>

namespace platform {

Status Status::FromSystem(SystemError error, std::string subject, std::string context) {
  StatusKind kind = StatusKind::Io;
  if (error.domain == ErrorDomain::Errno) {
    if (error.code == ENOENT || error.code == ENOTDIR) kind = StatusKind::NotFound;
    if (error.code == ENOSPC) kind = StatusKind::NoSpace;
  } else if (error == kErrorBadFormat) {
    kind = StatusKind::BadData;
  }
  return Failure(kind, error, std::move(subject), std::move(context));
}

std::string Status::Text() const {
  if (ok()) return {};
  std::string text = SystemErrorText(error_) + "(" + std::to_string(error_.code) + ")";
  if (!subject_.empty()) text += " - " + subject_;
  return text;
}

}  // namespace platform

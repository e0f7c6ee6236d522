// The platform failure behind a failed storage operation, handed to the layer that shows it.
//
// The storage layer opens no message box for platform failures: an operation answers its usual
// result (false, null) and keeps the reason as a StorageError, which the caller shows with
// ReportStorageError (the launcher's system-error box, config/report.h) or prints with
// StorageErrorText (tools). Texts: the error's text, "(" number ")", and " - " path when the
// failure names a file (the index file's errors do; the data-file errors name none).
#pragma once

#include <string>

#include "platform/system_error.h"

namespace storage {

struct StorageError {
  bool set = false;  // false: the operation failed without a platform error (or did not fail)
  platform::SystemError error;
  std::string path;  // shown after " - " when not empty

  explicit operator bool() const { return set; }
  static StorageError Of(platform::SystemError error, std::string path = {}) {
    return StorageError{true, error, std::move(path)};
  }
};

// "text(number)" or "text(number) - path"; empty when `error` is not set.
std::string StorageErrorText(const StorageError& error);
// Shows a set error with ReportSystemError (log line and error box); nothing when not set.
void ReportStorageError(const StorageError& error);

}  // namespace storage

/*
 * Turns a set StorageError into text, or shows it through config/report.h, passing a null path
 * when the error names no file.
 */
#include "storage/storage_error.h"

#include "config/report.h"

namespace storage {

std::string StorageErrorText(const StorageError& error) {
  if (!error) return {};
  return config::ComposeSystemErrorText(error.error,
                                        error.path.empty() ? nullptr : error.path.c_str());
}

void ReportStorageError(const StorageError& error) {
  if (!error) return;
  config::ReportSystemError(error.error, error.path.empty() ? nullptr : error.path.c_str());
}

}  // namespace storage

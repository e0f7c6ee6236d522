#include "storage/storage_error.h"

#include "config/report.h"

std::string StorageErrorText(const StorageError& error) {
  if (!error) return {};
  return ComposeSystemErrorText(error.error, error.path.empty() ? nullptr : error.path.c_str());
}

void ReportStorageError(const StorageError& error) {
  if (!error) return;
  ReportSystemError(error.error, error.path.empty() ? nullptr : error.path.c_str());
}

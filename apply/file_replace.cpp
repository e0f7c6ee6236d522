#include "apply/file_replace.h"

#include "config/report.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace apply {

using config::ReportSystemError;

namespace {

// Writes and flushes; false on any failure, with its reason in `error`.
bool WriteFlushed(const std::string& path, std::string_view data, platform::SystemError& error) {
  platform::File file;
  if (file.Open(path, platform::File::Mode::Create) &&
      (data.empty() || file.Write(data.data(), data.size()) == static_cast<int64_t>(data.size())) &&
      file.Sync()) {
    return true;
  }
  error = file.LastError();
  return false;
}

void DeleteQuietly(const std::string& path) {
  platform::ClearAttributes(path);
  platform::DeleteFile(path);
}

}  // namespace

bool ReplaceFile(const std::string& destination, const std::string& source) {
  platform::ClearAttributes(destination);
  if (!platform::FileExists(source)) {
    platform::DeleteFile(destination);
    return false;
  }
  platform::ClearAttributes(source);
  // The rename replaces destination atomically, so it is never missing in between.
  if (!platform::RenameFile(source, destination)) return false;
  platform::SyncDirectory(platform::DirectoryOf(destination));
  return true;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return true;
  return platform::CreateDirectories(path);
}

bool WriteWholeFile(const std::string& path, std::string_view data) {
  platform::ClearAttributes(path);
  platform::SystemError error;
  if (!WriteFlushed(path, data, error)) {
    ReportSystemError(error, path);
    DeleteQuietly(path);
    return false;
  }
  platform::SyncDirectory(platform::DirectoryOf(path));
  return true;
}

bool ReplaceThroughSibling(const std::string& target, std::string_view data) {
  const std::string temp = target + ".new";
  const std::string backup = target + ".old";

  // The new file keeps the permission bits of the one it replaces (an executable stays
  // executable). Set-user and set-group bits are never carried over to downloaded content.
  const int bits = platform::PermissionBits(target);
  DeleteQuietly(temp);
  platform::SystemError error;
  if (!WriteFlushed(temp, data, error)) {
    ReportSystemError(error, temp);
    DeleteQuietly(temp);
    return false;
  }
  if (bits >= 0 && !platform::SetPermissionBits(temp, bits)) {
    ReportSystemError(platform::LastFileError(), temp);
    DeleteQuietly(temp);
    return false;
  }

  DeleteQuietly(backup);
  platform::ClearAttributes(target);
  const bool hadTarget = platform::RenameFile(target, backup);
  // temp is this call's own file and already has its final permission bits.
  if (platform::RenameFile(temp, target)) {
    platform::SyncDirectory(platform::DirectoryOf(target));
    DeleteQuietly(temp);
    DeleteQuietly(backup);  // may stay behind (an executable still in use elsewhere)
    return true;
  }

  error = platform::LastFileError();
  if (hadTarget) {
    DeleteQuietly(target);
    platform::RenameFile(backup, target);
  }
  DeleteQuietly(temp);
  ReportSystemError(error, temp);
  return false;
}

}  // namespace apply

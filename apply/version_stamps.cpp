#include "apply/version_stamps.h"

#include "apply/file_replace.h"
#include "config/report.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace apply {

using config::ReportSystemError;

bool WriteVersionStamp(const std::string& path, int32_t version) {
  if (version < 0) return false;
  const std::string temp = path + ".new";
  const std::string backup = path + ".old";

  platform::File file;
  platform::ClearAttributes(temp);
  if (!file.Open(temp, platform::File::Mode::Create)) return false;
  const uint32_t value = static_cast<uint32_t>(version);
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  if (file.Write(bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes) || !file.Sync()) {
    ReportSystemError(file.LastError(), path);
    file.Close();
    platform::DeleteFile(temp);
    return false;
  }
  file.Close();

  // One rename replaces the stamp, so it is never missing; a failed rename leaves it as it was.
  platform::ClearAttributes(path);
  if (!platform::RenameFile(temp, path)) {
    ReportSystemError(platform::LastFileError(), temp);
    platform::DeleteFile(temp);
    return false;
  }
  // Until the folder is flushed a power loss may bring the previous stamp back.
  const std::string folder = platform::DirectoryOf(path);
  if (!platform::SyncDirectory(folder)) {
    ReportSystemError(platform::LastFileError(), folder);
    return false;
  }
  platform::ClearAttributes(backup);
  platform::DeleteFile(backup);  // left by an earlier launcher's replace, if any
  return true;
}

std::atomic<bool> LauncherUpdated{false};

int32_t ReadVersionStamp(const std::string& path) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read)) return 0;
  unsigned char bytes[4] = {};
  const int64_t got = file.Read(bytes, sizeof bytes);
  if (got != static_cast<int64_t>(sizeof bytes)) {
    // A stamp cut short is the read fault; a read the system refused, its own reason.
    ReportSystemError(got < 0 ? file.LastError() : platform::kErrorReadFault, path);
    return 0;
  }
  const uint32_t value = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) |
                         (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
  return static_cast<int32_t>(value);
}

}  // namespace apply

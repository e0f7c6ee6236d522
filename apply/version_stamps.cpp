#include "apply/version_stamps.h"

#include "platform/files.h"
#include "platform/system_error.h"

namespace apply {

using platform::Env;
using platform::Status;

namespace {

constexpr const char* kCreateContext = "create stamp";

}  // namespace

bool IsQuietStampFailure(const Status& failure) { return failure.context() == kCreateContext; }

Status WriteVersionStamp(Env& env, const std::string& path, int32_t version) {
  if (version < 0) {
    // A refusal of this code, not of the system: it carries no system error number.
    return Status::Failure(platform::StatusKind::Refused, platform::ErrnoError(0), path,
                           "negative version");
  }
  const std::string temp = path + ".new";
  const std::string backup = path + ".old";

  platform::File file;
  env.ClearAttributes(temp).IgnoreError();
  if (Status opened = env.Open(temp, platform::File::Mode::Create, file); !opened.ok())
    return Status::FromSystem(opened.error(), temp, kCreateContext);
  const uint32_t value = static_cast<uint32_t>(version);
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  if (file.Write(bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes) || !file.Sync()) {
    Status failed = Status::FromSystem(file.LastError(), path, "write");
    file.Close();
    env.Remove(temp).IgnoreError();
    return failed;
  }
  file.Close();

  // One rename replaces the stamp, so it is never missing; a failed rename leaves it as it was.
  env.ClearAttributes(path).IgnoreError();
  if (Status renamed = env.Rename(temp, path); !renamed.ok()) {
    env.Remove(temp).IgnoreError();
    return renamed;
  }
  // Until the folder is flushed a power loss may bring the previous stamp back.
  if (Status flushed = env.SyncFolder(platform::DirectoryOf(path)); !flushed.ok()) return flushed;
  env.ClearAttributes(backup).IgnoreError();
  env.Remove(backup).IgnoreError();  // left by an earlier launcher's replace, if any
  return Status::Ok();
}

std::atomic<bool> LauncherUpdated{false};

int32_t ReadVersionStamp(Env& env, const std::string& path, Status* failure) {
  platform::File file;
  if (!env.Open(path, platform::File::Mode::Read, file).ok()) return 0;
  unsigned char bytes[4] = {};
  const int64_t got = file.Read(bytes, sizeof bytes);
  if (got != static_cast<int64_t>(sizeof bytes)) {
    // A stamp cut short is the read fault; a read the system refused, its own reason.
    if (failure) {
      *failure =
          Status::FromSystem(got < 0 ? file.LastError() : platform::kErrorReadFault, path, "read");
    }
    return 0;
  }
  const uint32_t value = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) |
                         (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
  return static_cast<int32_t>(value);
}

}  // namespace apply

// The running system's Env: the calls of files.h, mapped_view.h, process.h, free_space.h and
// thread.h, with the error each failing call captured. The name look-up is the system's own
// (name_lookup.cpp of its folder).
#include "platform/env.h"

#include <algorithm>
#include <cstdint>

#include "platform/free_space.h"
#include "platform/os.h"
#include "platform/clock.h"

namespace platform {

namespace {

// The reason of the thread's last failing file call, as a status about `path`.
Status FileFailure(const std::string& path, const char* context) {
  // FromSystem picks the kind: a not-found or no-space errno becomes NotFound or NoSpace, anything
  // else Io.
  return Status::FromSystem(LastFileError(), path, context);
}

Status ErrnoFailure(int error, const std::string& subject, const char* context) {
  // A zero error is replaced by OsErrorIo(), so a call that set no error still reports a failure
  // with a system number rather than code 0.
  return Status::FromSystem(ErrnoError(error != 0 ? error : OsErrorIo()), subject, context);
}

}  // namespace

// EnvCallFromName inverts this mapping by trying each call in turn, so if two calls shared a name,
// only the first would be found.
const char* EnvCallName(EnvCall call) {
  switch (call) {
    case EnvCall::Open: return "open";
    case EnvCall::Read: return "read";
    case EnvCall::Write: return "write";
    case EnvCall::Sync: return "sync";
    case EnvCall::Truncate: return "truncate";
    case EnvCall::Rename: return "rename";
    case EnvCall::Delete: return "delete";
    case EnvCall::CreateFolder: return "create-folder";
    case EnvCall::RemoveFolder: return "remove-folder";
    case EnvCall::SyncFolder: return "sync-folder";
    case EnvCall::List: return "list";
    case EnvCall::Stat: return "stat";
    case EnvCall::MapView: return "map-view";
    case EnvCall::FreeSpace: return "free-space";
    case EnvCall::StartProcess: return "start-process";
    case EnvCall::NameLookup: return "name-lookup";
    case EnvCall::Connect: return "connect";
  }
  // Reached only for a value outside the enumerators, such as one cast from an out-of-range int.
  return "?";
}

bool EnvCallFromName(std::string_view name, EnvCall& call) {
  // This scan relies on the enumerators running from 0 to kEnvCallCount - 1; an unknown name, or
  // one differing in case such as "Open", leaves `call` untouched and returns false.
  for (int i = 0; i < kEnvCallCount; ++i) {
    if (name == EnvCallName(static_cast<EnvCall>(i))) {
      call = static_cast<EnvCall>(i);
      return true;
    }
  }
  return false;
}

Env& Env::Default() {
  // A function-local static, built once on first use and shared by every caller for the rest of
  // the process.
  static SystemEnv env;
  return env;
}

// The system Env admits every call; no call kind or subject is refused here.
Status SystemEnv::Admit(EnvCall, std::string_view) { return Status::Ok(); }

Status SystemEnv::Open(const std::string& path, File::Mode mode, File& file) {
  // The error comes from the File object rather than the thread's last error.
  if (!file.Open(path, mode)) return Status::FromSystem(file.LastError(), path, "open");
  // Only a file that opened is bound to this Env and its path.
  file.AdmitThrough(this, path);
  return Status::Ok();
}

Status SystemEnv::ReadWholeFile(const std::string& path, std::string& out) {
  // On failure, the reason is read from the thread's last file error, with the path as subject.
  return ReadFile(path, out) ? Status::Ok() : FileFailure(path, "read");
}

Status SystemEnv::WriteWholeFile(const std::string& path, std::string_view data, bool flushToDisk) {
  return WriteFile(path, data, flushToDisk) ? Status::Ok() : FileFailure(path, "write");
}

Status SystemEnv::Rename(const std::string& from, const std::string& to) {
  return RenameFile(from, to) ? Status::Ok() : FileFailure(from, "rename");
}

Status SystemEnv::Remove(const std::string& path) {
  if (DeleteFile(path)) return Status::Ok();
  // This uses LastError rather than LastFileError; a zero there still becomes a numbered failure
  // through ErrnoFailure.
  return ErrnoFailure(LastError(), path, "delete");
}

Status SystemEnv::ClearAttributes(const std::string& path) {
  if (platform::ClearAttributes(path)) return Status::Ok();
  return ErrnoFailure(LastError(), path, "attributes");
}

Status SystemEnv::CreateFolders(const std::string& path) {
  if (CreateDirectories(path)) return Status::Ok();
  return ErrnoFailure(LastError(), path, "create folder");
}

Status SystemEnv::RemoveFolder(const std::string& path) {
  if (RemoveDirectory(path)) return Status::Ok();
  return ErrnoFailure(LastError(), path, "remove folder");
}

Status SystemEnv::SyncFolder(const std::string& path) {
  return SyncDirectory(path) ? Status::Ok() : FileFailure(path, "sync folder");
}

bool SystemEnv::Exists(const std::string& path) { return FileExists(path); }

bool SystemEnv::IsFolder(const std::string& path) { return IsDirectory(path); }

Status SystemEnv::SizeOf(const std::string& path, int64_t& size) {
  const int64_t found = FileSize(path);
  // FileSize signals failure with a negative size, so `size` is written only on success; an empty
  // file succeeds with 0.
  if (found < 0) return FileFailure(path, "stat");
  size = found;
  return Status::Ok();
}

Status SystemEnv::ListFiles(const std::string& folder, const std::string& pattern,
                            std::vector<std::string>& names) {
  // Starts at 0, so a listing failure that reports no number still gets one from ErrnoFailure.
  int error = 0;
  if (!ListFolder(folder, FolderEntryKind::File, pattern, names, error))
    return ErrnoFailure(error, folder, "list");
  return Status::Ok();
}

Status SystemEnv::ListFolders(const std::string& folder, std::vector<std::string>& names) {
  int error = 0;
  // The "*" pattern lets every folder entry through.
  if (!ListFolder(folder, FolderEntryKind::Folder, "*", names, error))
    return ErrnoFailure(error, folder, "list");
  return Status::Ok();
}

Status SystemEnv::Map(const File& file, uint64_t offset, size_t length, bool writable,
                      MappedView& view) {
  // Cleared first, so a Map failure that sets no error is not blamed on an older one; a 0 left
  // here becomes OsErrorIo() in ErrnoFailure, and the status has no subject because only the file
  // is known.
  SetLastOsError(0);
  if (view.Map(file, offset, length, writable)) return Status::Ok();
  return ErrnoFailure(LastOsError(), {}, "map view");
}

// A 32-bit millisecond count, so it wraps after about 49.7 days.
uint32_t SystemEnv::TickMs() { return TickCountMs(); }

void SystemEnv::SleepFor(uint32_t milliseconds) { SleepMs(milliseconds); }

bool SystemEnv::WaitForSocket(TcpSocket& socket, bool forSending, uint32_t milliseconds) {
  // Clamped because WaitReady takes an int: 0xFFFFFFFF ms becomes INT32_MAX rather than a negative
  // wait.
  return socket.WaitReady(static_cast<int>(std::min<uint32_t>(milliseconds, INT32_MAX)),
                          forSending);
}

int64_t SystemEnv::NowSeconds() { return platform::NowSeconds(); }

Status SystemEnv::StartProcess(const std::string& commandLine, SignalPipe* inherit,
                               ChildProcess& child) {
  int error = 0;
  if (child.Spawn(commandLine, inherit, error)) return Status::Ok();
  // The whole command line becomes the subject, so it follows " - " in the status text.
  return ErrnoFailure(error, commandLine, "start process");
}

Status SystemEnv::FreeSpace(const std::string& path, uint64_t& bytes) {
  int error = 0;
  // `bytes` holds the free space only when this returns ok.
  if (FreeDiskBytes(path, bytes, error)) return Status::Ok();
  return ErrnoFailure(error, path, "free space");
}

}  // namespace platform

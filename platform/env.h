// The operating system as the core sees it: one object per resource, passed in, never reached
// through process-wide switches.
//
// Env gathers what the storage, patch, apply and launch layers ask of the system: files and
// folders, mapped views, the clock and sleeping, starting a process, free space and name
// look-ups. Env::Default() is the running system's (POSIX here; a second implementation serves
// Windows). FaultEnv (fault_env.h) wraps any Env and fails chosen calls, for tests.
//
// A File opened through an Env keeps that Env and asks Admit() before each read, write, sync and
// truncate, so a wrapper can fail those too; code outside this folder that makes a system call of
// its own (a socket connect) asks Admit() first for the same reason.
//
// Contract: every member may be called from any thread at once; none throws. Failures come back
// as a Status carrying the error number captured at the failing call and the path concerned.
// The default Env lives for the whole process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/mapped_view.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/status.h"

namespace platform {

// The calls a fault can be aimed at, by name ("open", "read", ...).
enum class EnvCall {
  Open,
  Read,
  Write,
  Sync,
  Truncate,
  Rename,
  Delete,
  CreateFolder,
  RemoveFolder,
  SyncFolder,
  List,
  Stat,
  MapView,
  FreeSpace,
  StartProcess,
  NameLookup,
  Connect,
};
inline constexpr int kEnvCallCount = static_cast<int>(EnvCall::Connect) + 1;
// "open", "read", "write", "sync", "truncate", "rename", "delete", "create-folder",
// "remove-folder", "sync-folder", "list", "stat", "map-view", "free-space", "start-process",
// "name-lookup", "connect".
const char* EnvCallName(EnvCall call);
// The call of that name; false when there is none.
bool EnvCallFromName(std::string_view name, EnvCall& call);

class Env {
 public:
  virtual ~Env() = default;

  // The running system's environment.
  static Env& Default();

  // Decides whether a call on `subject` (a path, or "host:port") may go ahead: ok, or the failure
  // it must answer without doing anything. The system's own Env admits everything.
  virtual Status Admit(EnvCall call, std::string_view subject) = 0;

  // --- Files and folders (paths are UTF-8 with "/" separators) ---
  virtual Status Open(const std::string& path, File::Mode mode, File& file) = 0;
  virtual Status ReadWholeFile(const std::string& path, std::string& out) = 0;
  // Creates or truncates; with `flushToDisk` also syncs the file.
  virtual Status WriteWholeFile(const std::string& path, std::string_view data,
                                bool flushToDisk = false) = 0;
  // Replaces an existing target atomically.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Deletes a file; NotFound when there was none.
  virtual Status Remove(const std::string& path) = 0;
  // Resets a file to plain, writable attributes before it is replaced or deleted.
  virtual Status ClearAttributes(const std::string& path) = 0;
  // Creates a folder and every missing parent; ok when it exists afterwards.
  virtual Status CreateFolders(const std::string& path) = 0;
  // Removes an empty folder.
  virtual Status RemoveFolder(const std::string& path) = 0;
  // Flushes a folder's entries (renames, creations, deletions) to the disk.
  virtual Status SyncFolder(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  virtual bool IsFolder(const std::string& path) = 0;
  // The size of a regular file; NotFound when missing, Io when it is no regular file.
  virtual Status SizeOf(const std::string& path, int64_t& size) = 0;
  // Names of the regular files in `folder` matching `pattern` ("*", "?", no letter case), sorted.
  virtual Status ListFiles(const std::string& folder, const std::string& pattern,
                           std::vector<std::string>& names) = 0;
  // Names of the folders directly inside `folder`, sorted.
  virtual Status ListFolders(const std::string& folder, std::vector<std::string>& names) = 0;

  // --- Mapped views ---
  virtual Status Map(const File& file, uint64_t offset, size_t length, bool writable,
                     MappedView& view) = 0;

  // --- Clock ---
  // Milliseconds of a monotonic clock kept in 32 bits; compare by unsigned difference.
  virtual uint32_t TickMs() = 0;
  virtual void SleepFor(uint32_t milliseconds) = 0;
  // Sleeps on `socket` for at most `milliseconds`: wakes when it turns ready (TcpSocket::
  // WaitReady); true when it did. The wait counts as time on this env's clock.
  virtual bool WaitForSocket(TcpSocket& socket, bool forSending, uint32_t milliseconds) = 0;
  // Seconds since the epoch.
  virtual int64_t NowSeconds() = 0;

  // --- Processes ---
  virtual Status StartProcess(const std::string& commandLine, SignalPipe* inherit,
                              ChildProcess& child) = 0;

  // --- Disk and network facts ---
  // The bytes an unprivileged process may still write on the disk that holds `path`.
  virtual Status FreeSpace(const std::string& path, uint64_t& bytes) = 0;
  // Blocking look-up of `host`: numeric address texts of `family` (AF_INET, AF_INET6 or
  // AF_UNSPEC) in the resolver's order, without repeats; NotFound when there is none.
  virtual Status LookUpName(const std::string& host, int family,
                            std::vector<std::string>& addresses) = 0;
};

// The running system's calls; a base for wrappers that change only some of them.
class SystemEnv : public Env {
 public:
  Status Admit(EnvCall call, std::string_view subject) override;
  Status Open(const std::string& path, File::Mode mode, File& file) override;
  Status ReadWholeFile(const std::string& path, std::string& out) override;
  Status WriteWholeFile(const std::string& path, std::string_view data,
                        bool flushToDisk = false) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status ClearAttributes(const std::string& path) override;
  Status CreateFolders(const std::string& path) override;
  Status RemoveFolder(const std::string& path) override;
  Status SyncFolder(const std::string& path) override;
  bool Exists(const std::string& path) override;
  bool IsFolder(const std::string& path) override;
  Status SizeOf(const std::string& path, int64_t& size) override;
  Status ListFiles(const std::string& folder, const std::string& pattern,
                   std::vector<std::string>& names) override;
  Status ListFolders(const std::string& folder, std::vector<std::string>& names) override;
  Status Map(const File& file, uint64_t offset, size_t length, bool writable,
             MappedView& view) override;
  uint32_t TickMs() override;
  void SleepFor(uint32_t milliseconds) override;
  bool WaitForSocket(TcpSocket& socket, bool forSending, uint32_t milliseconds) override;
  int64_t NowSeconds() override;
  Status StartProcess(const std::string& commandLine, SignalPipe* inherit,
                      ChildProcess& child) override;
  Status FreeSpace(const std::string& path, uint64_t& bytes) override;
  Status LookUpName(const std::string& host, int family,
                    std::vector<std::string>& addresses) override;
};

}  // namespace platform

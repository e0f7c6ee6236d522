// An Env that fails chosen calls: the one way tests reach the failures of the system.
//
// FaultEnv wraps another Env (normally Env::Default()) and forwards every call to it, except the
// calls a rule aims at: a rule names the call ("read", "connect", ...; see EnvCall), a pattern for
// the path or "host:port" ("*" matches any run, "?" one character, the whole subject must match),
// which matching call fails first (`nth`, counted from when the rule was added), how many fail
// from there (`times`, 0: every later one) and the error number they fail with. A failed call
// does nothing: a failed write writes nothing, a failed rename moves nothing.
//
// It can also answer free space with a set number, resolve names with a given function, and run
// a clock of its own that only moves when told to (or when a caller sleeps on it), so that a
// time-out becomes a fast, exact table.
//
// Thread-safe: the code under test may call it from its threads while a test adds rules.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace platform {

struct FaultRule {
  EnvCall call = EnvCall::Write;
  std::string pattern = "*";
  int nth = 1;
  int times = 1;  // 0: every matching call from the nth on
  SystemError error = ErrnoError(5);
};

class FaultEnv : public Env {
 public:
  explicit FaultEnv(Env& base = Env::Default()) : base_(base) {}

  void Add(const FaultRule& rule);
  // Shorthand: the nth call of `call` on a subject matching `pattern` fails with errno `error`.
  void Fail(EnvCall call, int error, const std::string& pattern = "*", int nth = 1, int times = 1);
  void ClearRules();
  // Calls of that kind seen (failed or not) since the start.
  int Calls(EnvCall call) const;
  // Calls of that kind that a rule failed.
  int Failed(EnvCall call) const;

  // Every later free-space query answers `bytes`; nullopt returns to the base's answer.
  void SetFreeSpace(std::optional<uint64_t> bytes);
  // Name look-ups go to `lookup` instead of the base (null: the base again).
  using NameLookup = std::function<Status(const std::string& host, int family,
                                          std::vector<std::string>& addresses)>;
  void SetNameLookup(NameLookup lookup);
  // From now on TickMs/NowSeconds read a clock that moves only through Advance and SleepFor
  // (which returns at once); it starts at the given values.
  void UseManualClock(uint32_t tickMs = 1000, int64_t nowSeconds = 1700000000);
  void Advance(uint32_t milliseconds);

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
  // With the manual clock: one look at the socket, and the clock moves by the whole wait when it
  // was not ready.
  bool WaitForSocket(TcpSocket& socket, bool forSending, uint32_t milliseconds) override;
  int64_t NowSeconds() override;
  Status StartProcess(const std::string& commandLine, SignalPipe* inherit,
                      ChildProcess& child) override;
  Status FreeSpace(const std::string& path, uint64_t& bytes) override;
  Status LookUpName(const std::string& host, int family,
                    std::vector<std::string>& addresses) override;

 private:
  struct ArmedRule {
    FaultRule rule;
    int seen = 0;  // matching calls since it was added
  };

  Env& base_;
  mutable std::mutex mutex_;
  std::vector<ArmedRule> rules_;
  std::array<int, kEnvCallCount> calls_{};
  std::array<int, kEnvCallCount> failed_{};
  std::optional<uint64_t> freeSpace_;
  NameLookup lookup_;
  bool manualClock_ = false;
  uint32_t tickMs_ = 0;
  uint64_t elapsedMs_ = 0;
  int64_t startSeconds_ = 0;
};

// True when `subject` matches the whole of `pattern` ("*" any run, "?" one character; letter
// case counts).
bool SubjectMatches(std::string_view pattern, std::string_view subject);

}  // namespace platform

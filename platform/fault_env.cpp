/*
 * FaultEnv wraps a base Env and puts every forwarded call through Admit first. Admit counts the
 * call by kind and checks the rules in the order they were added, and the first matching rule
 * whose window covers this occurrence fails the call with that rule's error. Files opened here are
 * tied back to Admit for their own reads and writes. An optional manual clock replaces ticks,
 * sleeps, socket waits and wall time with counters, and free space and name look-ups can be
 * overridden. All shared state sits under mutex_.
 */
#include "platform/fault_env.h"

namespace platform {

// This is a case-sensitive glob on the subject, with '?' for one character and '*' for any run;
// the pattern "*" also matches an empty subject.
bool SubjectMatches(std::string_view pattern, std::string_view subject) {
  // Iterative glob with one back-track point: linear in practice, never recursive.
  size_t p = 0, s = 0, starP = std::string_view::npos, starS = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == subject[s])) {
      ++p;
      ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starS = s;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      s = ++starS;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void FaultEnv::Add(const FaultRule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each rule starts with no matching calls seen.
  rules_.push_back({rule, 0});
}

// Fail(Read, EIO, "*.dat", 3, 2) fails the third and fourth matching reads, with ErrnoError of the
// given number.
void FaultEnv::Fail(EnvCall call, int error, const std::string& pattern, int nth, int times) {
  Add(FaultRule{call, pattern, nth, times, ErrnoError(error)});
}

void FaultEnv::ClearRules() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

int FaultEnv::Calls(EnvCall call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_[static_cast<size_t>(call)];
}

int FaultEnv::Failed(EnvCall call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_[static_cast<size_t>(call)];
}

void FaultEnv::SetFreeSpace(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  freeSpace_ = bytes;
}

void FaultEnv::SetNameLookup(NameLookup lookup) {
  std::lock_guard<std::mutex> lock(mutex_);
  lookup_ = std::move(lookup);
}

void FaultEnv::UseManualClock(uint32_t tickMs, int64_t nowSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  manualClock_ = true;
  tickMs_ = tickMs;
  elapsedMs_ = 0;
  startSeconds_ = nowSeconds;
}

void FaultEnv::Advance(uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  tickMs_ += milliseconds;
  elapsedMs_ += milliseconds;
}

Status FaultEnv::Admit(EnvCall call, std::string_view subject) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto k = static_cast<size_t>(call);
  // Every call is counted, failed or not, so Calls reports attempts.
  ++calls_[k];
  for (ArmedRule& armed : rules_) {
    const FaultRule& rule = armed.rule;
    if (rule.call != call || !SubjectMatches(rule.pattern, subject)) continue;
    // seen advances only for calls this rule matches. Because the loop returns at the first hit,
    // rules after a failing rule never see that call.
    const int n = ++armed.seen;
    // With times 0, every matching call from the nth on fails; with nth 1 and times 1, only the
    // first one does.
    const bool hit = n >= rule.nth && (rule.times == 0 || n < rule.nth + rule.times);
    if (!hit) continue;
    ++failed_[k];
    return Status::FromSystem(rule.error, std::string(subject), EnvCallName(call));
  }
  return Status::Ok();
}

Status FaultEnv::Open(const std::string& path, File::Mode mode, File& file) {
  if (Status s = Admit(EnvCall::Open, path); !s.ok()) return s;
  Status s = base_.Open(path, mode, file);
  // The opened file is tied to this wrapper, so its reads, writes, syncs and truncates also pass
  // Admit, and Map can name its path.
  if (s.ok()) file.AdmitThrough(this, path);
  return s;
}

Status FaultEnv::ReadWholeFile(const std::string& path, std::string& out) {
  // A whole-file read is admitted as an open and then a read, so rules aimed at either call hit
  // it; the first failure returns before the base is touched.
  if (Status s = Admit(EnvCall::Open, path); !s.ok()) return s;
  if (Status s = Admit(EnvCall::Read, path); !s.ok()) return s;
  return base_.ReadWholeFile(path, out);
}

Status FaultEnv::WriteWholeFile(const std::string& path, std::string_view data, bool flushToDisk) {
  if (Status s = Admit(EnvCall::Open, path); !s.ok()) return s;
  if (Status s = Admit(EnvCall::Write, path); !s.ok()) return s;
  if (flushToDisk) {
    if (Status s = Admit(EnvCall::Sync, path); !s.ok()) return s;
  }
  return base_.WriteWholeFile(path, data, flushToDisk);
}

Status FaultEnv::Rename(const std::string& from, const std::string& to) {
  // Only the source path is matched against rename rules.
  if (Status s = Admit(EnvCall::Rename, from); !s.ok()) return s;
  return base_.Rename(from, to);
}

Status FaultEnv::Remove(const std::string& path) {
  if (Status s = Admit(EnvCall::Delete, path); !s.ok()) return s;
  return base_.Remove(path);
}

Status FaultEnv::ClearAttributes(const std::string& path) {
  // ClearAttributes is admitted as a Stat.
  if (Status s = Admit(EnvCall::Stat, path); !s.ok()) return s;
  return base_.ClearAttributes(path);
}

Status FaultEnv::CreateFolders(const std::string& path) {
  if (Status s = Admit(EnvCall::CreateFolder, path); !s.ok()) return s;
  return base_.CreateFolders(path);
}

Status FaultEnv::RemoveFolder(const std::string& path) {
  if (Status s = Admit(EnvCall::RemoveFolder, path); !s.ok()) return s;
  return base_.RemoveFolder(path);
}

Status FaultEnv::SyncFolder(const std::string& path) {
  if (Status s = Admit(EnvCall::SyncFolder, path); !s.ok()) return s;
  return base_.SyncFolder(path);
}

bool FaultEnv::Exists(const std::string& path) {
  // A failed Stat admission reads as a missing path, since a bool carries no status.
  return Admit(EnvCall::Stat, path).ok() && base_.Exists(path);
}

bool FaultEnv::IsFolder(const std::string& path) {
  return Admit(EnvCall::Stat, path).ok() && base_.IsFolder(path);
}

Status FaultEnv::SizeOf(const std::string& path, int64_t& size) {
  if (Status s = Admit(EnvCall::Stat, path); !s.ok()) return s;
  return base_.SizeOf(path, size);
}

Status FaultEnv::ListFiles(const std::string& folder, const std::string& pattern,
                           std::vector<std::string>& names) {
  if (Status s = Admit(EnvCall::List, folder); !s.ok()) return s;
  return base_.ListFiles(folder, pattern, names);
}

Status FaultEnv::ListFolders(const std::string& folder, std::vector<std::string>& names) {
  if (Status s = Admit(EnvCall::List, folder); !s.ok()) return s;
  return base_.ListFolders(folder, names);
}

Status FaultEnv::Map(const File& file, uint64_t offset, size_t length, bool writable,
                     MappedView& view) {
  if (Status s = Admit(EnvCall::MapView, file.AdmittedPath()); !s.ok()) return s;
  return base_.Map(file, offset, length, writable, view);
}

uint32_t FaultEnv::TickMs() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the flag and counter are read under the lock; the base clock is called outside it, so a
    // system call never holds mutex_.
    if (manualClock_) return tickMs_;
  }
  return base_.TickMs();
}

bool FaultEnv::WaitForSocket(TcpSocket& socket, bool forSending, uint32_t milliseconds) {
  bool manual = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manual = manualClock_;
  }
  if (!manual) return base_.WaitForSocket(socket, forSending, milliseconds);
  // The manual clock polls once without waiting; if the socket is not ready, the whole timeout
  // passes on the manual clock and the wait answers false.
  if (socket.WaitReady(0, forSending)) return true;
  SleepFor(milliseconds);
  return false;
}

void FaultEnv::SleepFor(uint32_t milliseconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (manualClock_) {
      // Manual sleeps return at once and only move both counters.
      tickMs_ += milliseconds;
      elapsedMs_ += milliseconds;
      return;
    }
  }
  base_.SleepFor(milliseconds);
}

int64_t FaultEnv::NowSeconds() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wall time moves in whole seconds of manual elapsed time: a start of 1000 with 2500 ms
    // elapsed gives 1002.
    if (manualClock_) return startSeconds_ + static_cast<int64_t>(elapsedMs_ / 1000);
  }
  return base_.NowSeconds();
}

Status FaultEnv::StartProcess(const std::string& commandLine, SignalPipe* inherit,
                              ChildProcess& child) {
  if (Status s = Admit(EnvCall::StartProcess, commandLine); !s.ok()) return s;
  return base_.StartProcess(commandLine, inherit, child);
}

Status FaultEnv::FreeSpace(const std::string& path, uint64_t& bytes) {
  if (Status s = Admit(EnvCall::FreeSpace, path); !s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A set free-space figure answers without the base, but only after Admit, so a FreeSpace rule
    // still fails first.
    if (freeSpace_) {
      bytes = *freeSpace_;
      return Status::Ok();
    }
  }
  return base_.FreeSpace(path, bytes);
}

Status FaultEnv::LookUpName(const std::string& host, int family,
                            std::vector<std::string>& addresses) {
  if (Status s = Admit(EnvCall::NameLookup, host); !s.ok()) return s;
  NameLookup lookup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The look-up is copied out so it runs, and may block, without holding mutex_.
    lookup = lookup_;
  }
  return lookup ? lookup(host, family, addresses) : base_.LookUpName(host, family, addresses);
}

}  // namespace platform

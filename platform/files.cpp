// The parts of the file layer every system shares: the per-thread record of the last failure,
// the test fault seam, the whole-file helpers and File's moves and admission.
#include "platform/files.h"

#include <array>
#include <atomic>
#include <mutex>

#include "platform/env.h"
#include "platform/os.h"

namespace platform {

namespace {

thread_local SystemError lastFileError;

// The armed faults. Tests arm them from one thread while the code under test may run on
// another, so the table is guarded; the counts are per kind.
struct FaultTable {
  std::mutex mutex;
  std::array<FileFault, 5> faults{};
  std::array<bool, 5> armed{};
  std::array<int, 5> counts{};
};

FaultTable& Faults() {
  static FaultTable table;
  return table;
}

// Set while any fault is armed, so that the launcher's calls never take the table's lock.
std::atomic<bool> anyFaultArmed{false};

}  // namespace

SystemError LastFileError() { return lastFileError; }

void NoteFileError(SystemError error) {
  // Reaching a thread_local may itself reset the system's error number (mingw's emulated TLS
  // calls TlsGetValue): what the caller reads next stays the failing call's.
  const int saved = LastOsError();
  lastFileError = error;
  SetLastOsError(saved);
}

void ArmFileFault(const FileFault& fault) {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto k = static_cast<size_t>(fault.call);
  table.faults[k] = fault;
  table.armed[k] = true;
  table.counts[k] = 0;
  anyFaultArmed = true;
}

void DisarmFileFaults() {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.armed.fill(false);
  table.counts.fill(0);
  anyFaultArmed = false;
}

int FileCallCount(FileCall call) {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.counts[static_cast<size_t>(call)];
}

int TakeFileFault(FileCall call) {
  if (!anyFaultArmed.load(std::memory_order_relaxed)) return 0;
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto k = static_cast<size_t>(call);
  const int n = ++table.counts[k];
  if (!table.armed[k]) return 0;
  const FileFault& fault = table.faults[k];
  if (n == fault.nth || (fault.sticky && n > fault.nth)) return fault.error;
  return 0;
}

bool ReadFile(const std::string& path, std::string& out) {
  File file;
  if (!file.Open(path, File::Mode::Read)) return false;
  std::string data;
  int64_t size = file.Size();
  // Bounded by what the file holds; a reservation that cannot be made only costs speed.
  if (size > 0) data.reserve(static_cast<size_t>(size));
  char buffer[65536];
  for (;;) {
    int64_t n = file.Read(buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  out.swap(data);
  return true;
}

bool WriteFile(const std::string& path, std::string_view data, bool flushToDisk) {
  File file;
  if (!file.Open(path, File::Mode::Create)) return false;
  if (!data.empty() && file.Write(data.data(), data.size()) < 0) return false;
  if (flushToDisk && !file.Sync()) return false;
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(other.fd_), error_(other.error_), env_(other.env_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.env_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    error_ = other.error_;
    env_ = other.env_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.env_ = nullptr;
  }
  return *this;
}

bool File::Admitted(EnvCall call) const {
  if (env_ == nullptr) return true;
  const Status verdict = env_->Admit(call, path_);
  if (verdict.ok()) return true;
  SetLastOsError(verdict.error().domain == ErrorDomain::Errno ? verdict.error().code : OsErrorIo());
  error_ = verdict.error();
  NoteFileError(verdict.error());
  return false;
}

}  // namespace platform

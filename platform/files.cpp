// The parts of the file layer every system shares: the per-thread record of the last failure,
// the whole-file helpers and File's moves and admission.
#include "platform/files.h"

#include <algorithm>

#include "platform/ascii_text.h"
#include "platform/env.h"
#include "platform/os.h"

namespace platform {

namespace {

thread_local SystemError lastFileError;

}  // namespace

SystemError LastFileError() { return lastFileError; }

void NoteFileError(SystemError error) {
  // Reaching a thread_local may itself reset the system's error number (mingw's emulated TLS
  // calls TlsGetValue): what the caller reads next stays the failing call's.
  const int saved = LastOsError();
  lastFileError = error;
  SetLastOsError(saved);
}

bool ListFolder(const std::string& folder, FolderEntryKind kind, const std::string& pattern,
                std::vector<std::string>& names, int& error) {
  names.clear();
  std::vector<FolderEntry> entries;
  if (!ReadFolderEntries(folder, entries, error)) return false;
  for (const FolderEntry& e : entries) {
    const bool wanted = kind == FolderEntryKind::File ? e.isFile : e.isFolder;
    if (wanted && MatchesWildcard(pattern, e.name)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return true;
}

std::vector<std::string> ListFiles(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> names;
  int error = 0;
  ListFolder(folder, FolderEntryKind::File, pattern, names, error);
  return names;
}

std::vector<std::string> ListFolders(const std::string& folder) {
  std::vector<std::string> names;
  int error = 0;
  ListFolder(folder, FolderEntryKind::Folder, "*", names, error);
  return names;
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

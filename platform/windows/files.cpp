// Files and folders through the wide-char Win32 API. A File keeps its handle as a C run-time
// descriptor (_open_osfhandle), so File's interface is the same on every system.
//
// Files are opened with FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE: the launcher
// replaces or deletes files that another of its own objects (or the running launcher's image)
// still holds open.
#include "platform/env.h"
#include "platform/files.h"
#include "platform/os.h"

#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/windows/wide_text.h"

// <windows.h> turns these into macros; here they are the names of files.h.
#undef DeleteFile
#undef RemoveDirectory

namespace platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Captures GetLastError (as it is at the failing call) for the thread; answers `result`.
template <class T>
T FailedWithLastError(T result) {
  NoteFileError(ErrnoError(static_cast<int>(::GetLastError())));
  return result;
}

template <class T>
T FailedWith(DWORD error, T result) {
  ::SetLastError(error);
  return FailedWithLastError(result);
}

DWORD Attributes(const std::string& path) {
  return ::GetFileAttributesW(win::WidePath(path).c_str());
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Names in `folder` as FindFirstFileW lists them, with their attributes.
template <class Visit>
bool ForEachEntry(const std::string& folder, Visit visit) {
  std::wstring pattern = win::WidePath(folder.empty() ? std::string(".") : folder);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    visit(win::Narrow(name), data.dwFileAttributes);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return true;
}

}  // namespace

int LastError() { return static_cast<int>(::GetLastError()); }

bool FileExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(win::WidePath(path).c_str(), GetFileExInfoStandard, &data))
    return FailedWithLastError<int64_t>(-1);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return FailedWith<int64_t>(ERROR_ACCESS_DENIED, -1);
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool RenameFile(const std::string& from, const std::string& to) {
  const std::wstring target = win::WidePath(to);
  // A read-only target refuses to be replaced.
  const DWORD a = ::GetFileAttributesW(target.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(target.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if (::MoveFileExW(win::WidePath(from).c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  return FailedWithLastError(false);
}

namespace {

// A name beside `wide` that nothing else uses: "<name>.<process>-<count>.deleted".
std::wstring AsideName(const std::wstring& wide) {
  static std::atomic<unsigned> count{0};
  return wide + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(count.fetch_add(1)) + L".deleted";
}

// Renames the file `h` is open on to `target`, not replacing anything there.
bool RenameOpenFile(HANDLE h, const std::wstring& target) {
  const size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(bytes)) != 0;
}

}  // namespace

// A file that is open elsewhere (shared for deletion) is only marked for deletion by Windows: its
// name stays taken until the last handle closes, so the name could be neither used again nor
// told apart from a file that is still there. The file is therefore renamed aside first, through
// the handle that deletes it, and the name is free when this returns, as after an unlink; the
// renamed file goes with the last handle (at the latest when its process ends).
bool DeleteFile(const std::string& path) {
  const std::wstring wide = win::WidePath(path);
  const DWORD a = ::GetFileAttributesW(wide.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return FailedWith(ERROR_ACCESS_DENIED, false);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesW(wide.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  HANDLE h = ::CreateFileW(wide.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailedWithLastError(false);
  // A folder that refuses the rename still lets the file be deleted under its own name.
  const bool aside = RenameOpenFile(h, AsideName(wide));
  FILE_DISPOSITION_INFO dispose{TRUE};  // (its one member's name is one of the macros)
  if (!::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) {
    const DWORD error = ::GetLastError();
    if (aside) RenameOpenFile(h, wide);  // the file stays, under its name
    ::CloseHandle(h);
    return FailedWith(error, false);
  }
  ::CloseHandle(h);
  return true;
}

bool DeletedOpenFilesStayListed() { return true; }

bool ClearAttributes(const std::string& path) {
  const std::wstring wide = win::WidePath(path);
  const DWORD a = ::GetFileAttributesW(wide.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return FailedWithLastError(false);
  constexpr DWORD kReset = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if ((a & kReset) == 0) return true;
  return ::SetFileAttributesW(wide.c_str(), a & ~kReset) || FailedWithLastError(false);
}

// Windows keeps one read-only attribute: writable files read as 0666, read-only ones as 0444.
int PermissionBits(const std::string& path) {
  const DWORD a = Attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) return -1;
  return (a & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
}

bool SetPermissionBits(const std::string& path, int bits) {
  const std::wstring wide = win::WidePath(path);
  const DWORD a = ::GetFileAttributesW(wide.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return FailedWithLastError(false);
  const DWORD wanted =
      (bits & 0200) != 0 ? (a & ~FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
  return ::SetFileAttributesW(wide.c_str(), wanted) || FailedWithLastError(false);
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return FailedWith(ERROR_PATH_NOT_FOUND, false);
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find_first_of("/\\", pos);
    if (next == std::string::npos) next = path.size();
    const std::string partial = path.substr(0, next);
    // "C:" and a UNC share's leading parts are no folders to create.
    const bool drive = partial.size() == 2 && partial[1] == ':';
    if (!partial.empty() && partial != "." && partial != ".." && !drive &&
        partial.find_first_not_of("/\\") != std::string::npos) {
      if (!::CreateDirectoryW(win::WidePath(partial).c_str(), nullptr) &&
          ::GetLastError() != ERROR_ALREADY_EXISTS)
        return FailedWithLastError(false);
    }
    pos = next + 1;
  }
  if (!IsDirectory(path)) return FailedWith(ERROR_DIRECTORY, false);
  return true;
}

bool RemoveDirectory(const std::string& path) {
  return ::RemoveDirectoryW(win::WidePath(path).c_str()) || FailedWithLastError(false);
}

// NTFS journals its folder entries: a rename is on the disk once MoveFileEx with
// MOVEFILE_WRITE_THROUGH returns, and a folder handle cannot be flushed without administrator
// rights. What is left to check is that the folder is there.
bool SyncDirectory(const std::string& path) {
  if (!IsDirectory(path.empty() ? "." : path)) {
    const DWORD error = ::GetLastError();
    return FailedWith(error != 0 ? error : ERROR_DIRECTORY, false);
  }
  return true;
}

bool ReadFolderEntries(const std::string& folder, std::vector<FolderEntry>& entries, int& error) {
  entries.clear();
  const bool read = ForEachEntry(folder, [&](const std::string& name, DWORD attributes) {
    FolderEntry e;
    e.name = name;
    e.isFile = (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    // A junction or folder link is not followed.
    e.isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                 (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    entries.push_back(std::move(e));
  });
  if (!read) error = static_cast<int>(::GetLastError());
  return read;
}

bool File::Open(const std::string& path, Mode mode) {
  Close();
  env_ = nullptr;
  path_.clear();
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::Read: access = GENERIC_READ; break;
    case Mode::ReadWrite: break;
    case Mode::Create: disposition = CREATE_ALWAYS; break;
    case Mode::OpenOrCreate: disposition = OPEN_ALWAYS; break;
  }
  const std::wstring wide = win::WidePath(path);
  if (IsDirectory(path)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return Failed(ErrnoError(ERROR_ACCESS_DENIED), false);
  }
  HANDLE h = ::CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Failed(ErrnoError(static_cast<int>(::GetLastError())), false);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return Failed(ErrnoError(ERROR_TOO_MANY_OPEN_FILES), false);
  }
  fd_ = fd;
  return true;
}

void File::Close() {
  if (fd_ >= 0) {
    ::_close(fd_);  // closes the handle too
    fd_ = -1;
  }
}

namespace {

// One ReadFile/WriteFile piece: at most what a DWORD counts.
DWORD Piece(size_t left) { return static_cast<DWORD>(std::min<size_t>(left, 1u << 30)); }

// Reads at `offset` (or at the file position when null) until `count` bytes or the end.
bool ReadAll(HANDLE h, const uint64_t* offset, char* out, size_t count, size_t& done) {
  done = 0;
  while (done < count) {
    DWORD got = 0;
    OVERLAPPED at{};
    if (offset != nullptr) {
      const uint64_t where = *offset + done;
      at.Offset = static_cast<DWORD>(where);
      at.OffsetHigh = static_cast<DWORD>(where >> 32);
    }
    if (!::ReadFile(h, out + done, Piece(count - done), &got, offset ? &at : nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return false;
    }
    if (got == 0) break;
    done += got;
  }
  return true;
}

bool WriteAll(HANDLE h, const uint64_t* offset, const char* in, size_t count, DWORD& error) {
  size_t done = 0;
  while (done < count) {
    DWORD put = 0;
    OVERLAPPED at{};
    if (offset != nullptr) {
      const uint64_t where = *offset + done;
      at.Offset = static_cast<DWORD>(where);
      at.OffsetHigh = static_cast<DWORD>(where >> 32);
    }
    if (!::WriteFile(h, in + done, Piece(count - done), &put, offset ? &at : nullptr)) {
      error = ::GetLastError();
      return false;
    }
    // A write that takes nothing would repeat forever; without an error it is a write fault.
    if (put == 0) {
      error = 0;
      return false;
    }
    done += put;
  }
  return true;
}

// A positional call on a synchronous handle moves the file position; this puts it back, so that
// ReadAt and WriteAt leave it alone as their contract says. (Not atomic against a concurrent
// Read or Write of the same File, which the File does not promise either.)
class PositionKept {
 public:
  explicit PositionKept(HANDLE h) : h_(h) {
    ok_ = ::SetFilePointerEx(h_, LARGE_INTEGER{}, &saved_, FILE_CURRENT) != 0;
  }
  ~PositionKept() {
    if (ok_) {
      const DWORD error = ::GetLastError();
      ::SetFilePointerEx(h_, saved_, nullptr, FILE_BEGIN);
      ::SetLastError(error);
    }
  }

 private:
  HANDLE h_;
  LARGE_INTEGER saved_{};
  bool ok_ = false;
};

}  // namespace

int64_t File::Read(void* buffer, size_t count) {
  if (fd_ < 0) return Failed<int64_t>(ErrnoError(ERROR_INVALID_HANDLE), -1);
  if (!Admitted(EnvCall::Read)) return -1;
  size_t done = 0;
  if (!ReadAll(HandleOf(fd_), nullptr, static_cast<char*>(buffer), count, done))
    return Failed<int64_t>(ReadFailure(static_cast<int>(::GetLastError())), -1);
  return static_cast<int64_t>(done);
}

int64_t File::Write(const void* buffer, size_t count) {
  if (fd_ < 0) return Failed<int64_t>(ErrnoError(ERROR_INVALID_HANDLE), -1);
  if (!Admitted(EnvCall::Write)) return -1;
  if (count == 0) return 0;
  DWORD error = 0;
  if (!WriteAll(HandleOf(fd_), nullptr, static_cast<const char*>(buffer), count, error))
    return Failed<int64_t>(WriteFailure(static_cast<int>(error)), -1);
  return static_cast<int64_t>(count);
}

int64_t File::ReadAt(uint64_t offset, void* buffer, size_t count) const {
  if (fd_ < 0) return Failed<int64_t>(ErrnoError(ERROR_INVALID_HANDLE), -1);
  if (!Admitted(EnvCall::Read)) return -1;
  HANDLE h = HandleOf(fd_);
  PositionKept keep(h);
  size_t done = 0;
  if (!ReadAll(h, &offset, static_cast<char*>(buffer), count, done))
    return Failed<int64_t>(ReadFailure(static_cast<int>(::GetLastError())), -1);
  return static_cast<int64_t>(done);
}

int64_t File::WriteAt(uint64_t offset, const void* buffer, size_t count) {
  if (fd_ < 0) return Failed<int64_t>(ErrnoError(ERROR_INVALID_HANDLE), -1);
  if (!Admitted(EnvCall::Write)) return -1;
  if (count == 0) return 0;
  HANDLE h = HandleOf(fd_);
  PositionKept keep(h);
  DWORD error = 0;
  if (!WriteAll(h, &offset, static_cast<const char*>(buffer), count, error))
    return Failed<int64_t>(WriteFailure(static_cast<int>(error)), -1);
  return static_cast<int64_t>(count);
}

int64_t File::Seek(int64_t offset, SeekOrigin origin) {
  if (fd_ < 0) return Failed<int64_t>(ErrnoError(ERROR_INVALID_HANDLE), -1);
  const DWORD method = origin == SeekOrigin::Start     ? FILE_BEGIN
                       : origin == SeekOrigin::Current ? FILE_CURRENT
                                                       : FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER now{};
  if (!::SetFilePointerEx(HandleOf(fd_), distance, &now, method))
    return Failed<int64_t>(ErrnoError(static_cast<int>(::GetLastError())), -1);
  return now.QuadPart;
}

int64_t File::Tell() const {
  if (fd_ < 0) return Failed<int64_t>(ErrnoError(ERROR_INVALID_HANDLE), -1);
  LARGE_INTEGER now{};
  if (!::SetFilePointerEx(HandleOf(fd_), LARGE_INTEGER{}, &now, FILE_CURRENT))
    return Failed<int64_t>(ErrnoError(static_cast<int>(::GetLastError())), -1);
  return now.QuadPart;
}

int64_t File::Size() const {
  if (fd_ < 0) return Failed<int64_t>(ErrnoError(ERROR_INVALID_HANDLE), -1);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(HandleOf(fd_), &size))
    return Failed<int64_t>(ErrnoError(static_cast<int>(::GetLastError())), -1);
  return size.QuadPart;
}

bool File::Truncate(uint64_t size) {
  if (fd_ < 0) return Failed(ErrnoError(ERROR_INVALID_HANDLE), false);
  if (!Admitted(EnvCall::Truncate)) return false;
  HANDLE h = HandleOf(fd_);
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  // Sets the end without moving the file position, as ftruncate does.
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end))
    return Failed(ErrnoError(static_cast<int>(::GetLastError())), false);
  return true;
}

bool File::Sync() {
  if (fd_ < 0) return Failed(ErrnoError(ERROR_INVALID_HANDLE), false);
  if (!Admitted(EnvCall::Sync)) return false;
  return ::FlushFileBuffers(HandleOf(fd_)) ||
         Failed(ErrnoError(static_cast<int>(::GetLastError())), false);
}

}  // namespace platform

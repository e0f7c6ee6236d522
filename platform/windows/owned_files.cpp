#include "platform/owned_files.h"

#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include <functional>

#include "platform/windows/wide_text.h"

namespace platform {

namespace {

// The mutex a lock file's path stands for. A file named after a kernel object ("Global\..." or
// "Local\...", the single-instance lock) is that object, machine-wide as the name says; any other
// path gets a session-local name that tells folders apart.
std::wstring MutexName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kSuffix = ".lock";
  if (name.size() > kSuffix.size() &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    name.resize(name.size() - kSuffix.size());
  if (name.rfind("Global\\", 0) == 0 || name.rfind("Local\\", 0) == 0) return win::Wide(name);
  for (char& c : name) {
    if (c == '\\') c = '_';
  }
  const size_t where =
      std::hash<std::string>{}(slash == std::string::npos ? "" : path.substr(0, slash));
  return win::Wide("Local\\virelda-" + name + "-" + std::to_string(where));
}

}  // namespace

// The lock is a named mutex: whoever creates it holds it; a second creator (in this process or
// another) finds it existing and is told it is busy. The handle is not inherited.
bool FileLock::TryLock(const std::string& path, bool& busy, SystemError& error) {
  busy = false;
  if (fd_ >= 0) return true;
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, MutexName(path).c_str());
  const DWORD captured = ::GetLastError();
  if (mutex == nullptr) {
    error = ErrnoError(static_cast<int>(captured));
    return false;
  }
  if (captured == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    busy = true;
    error = ErrnoError(ERROR_ALREADY_EXISTS);
    return false;
  }
  fd_ = static_cast<int>(reinterpret_cast<intptr_t>(mutex));
  return true;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_));
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
  fd_ = -1;
}

// The file is new (CREATE_NEW) and, in the player's profile where the launcher writes it,
// inherits a folder ACL that admits its owner and the system only.
bool CreateOwnerOnlyFile(const std::string& path, std::FILE*& file, SystemError& error) {
  file = nullptr;
  const std::wstring wide = win::WidePath(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = ErrnoError(static_cast<int>(::GetLastError()));
    return false;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
  if (fd < 0) {
    ::CloseHandle(h);
  } else {
    file = ::_fdopen(fd, "wb");
    if (file == nullptr) ::_close(fd);
  }
  if (file == nullptr) {
    error = ErrnoError(ERROR_TOO_MANY_OPEN_FILES);
    ::DeleteFileW(wide.c_str());
    return false;
  }
  return true;
}

}  // namespace platform

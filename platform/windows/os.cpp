/*
 * Maps the portable error and disk interface onto Win32. The thread's last-error value is the OS
 * error, each named error is a fixed Win32 or Winsock code, and the predicates group related
 * codes. Error texts come from the system message table as narrow text.
 */
#include "platform/os.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/windows/wide_text.h"

namespace platform {

int LastOsError() { return static_cast<int>(::GetLastError()); }
void SetLastOsError(int error) { ::SetLastError(static_cast<DWORD>(error)); }

int OsErrorNotFound() { return ERROR_FILE_NOT_FOUND; }
int OsErrorNotAFolder() { return ERROR_DIRECTORY; }
int OsErrorIo() { return ERROR_GEN_FAILURE; }
int OsErrorBadHandle() { return ERROR_INVALID_HANDLE; }
int OsErrorInvalidArgument() { return ERROR_INVALID_PARAMETER; }
int OsErrorHostNotFound() { return WSAHOST_NOT_FOUND; }

// Besides a missing file or path, a path part that is not a folder, a malformed name and an
// unreachable network path also count as not found.
bool OsErrorMeansNotFound(int error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_DIRECTORY || error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH;
}

bool OsErrorMeansNoSpace(int error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

std::string OsErrorText(int error) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return "Unknown error";
  std::wstring text(buffer, n);
  ::LocalFree(buffer);
  // The system's texts end with a line break.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return win::Narrow(text);
}

bool QueryFreeDiskBytes(const std::string& path, uint64_t& bytes, int& error) {
  ULARGE_INTEGER available{};
  // The first output is the space open to this caller, which a disk quota can make smaller than
  // the disk's free space.
  if (!::GetDiskFreeSpaceExW(win::WidePath(path).c_str(), &available, nullptr, nullptr)) {
    error = static_cast<int>(::GetLastError());
    return false;
  }
  bytes = available.QuadPart;
  return true;
}

}  // namespace platform

// Child processes through CreateProcessW. The handshake channel is the launcher's inheritable
// auto-reset event: the child finds its handle value in the environment and sets the event; the
// launcher waits on its own, non-inheritable duplicate. An event has no "closed" state, so Wait
// answers Signalled, TimedOut or Failed, never Closed.
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "platform/os.h"
#include "platform/windows/wide_text.h"

// <windows.h> turns these into macros; here they are the names of process.h.
#undef SetEnvironmentVariable
#undef GetEnvironmentVariable

namespace platform {

namespace {

HANDLE AsHandle(int value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }
int AsInt(HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

}  // namespace

// ---- SignalPipe ----

SignalPipe::~SignalPipe() { Close(); }

bool SignalPipe::Create(int& error) {
  Close();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = ::CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    error = static_cast<int>(::GetLastError());
    return false;
  }
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    error = static_cast<int>(::GetLastError());
    ::CloseHandle(event);
    return false;
  }
  writeFd_ = AsInt(event);
  readFd_ = AsInt(own);
  return true;
}

void SignalPipe::CloseWriteEnd() {
  if (writeFd_ >= 0) ::CloseHandle(AsHandle(writeFd_));
  writeFd_ = -1;
}

void SignalPipe::Close() {
  CloseWriteEnd();
  if (readFd_ >= 0) ::CloseHandle(AsHandle(readFd_));
  readFd_ = -1;
}

SignalPipe::WaitResult SignalPipe::Wait(int timeoutMs) {
  if (readFd_ < 0) return WaitResult::Failed;
  const DWORD rc = ::WaitForSingleObject(AsHandle(readFd_),
                                         timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (rc == WAIT_OBJECT_0) return WaitResult::Signalled;
  if (rc == WAIT_TIMEOUT) return WaitResult::TimedOut;
  return WaitResult::Failed;
}

// ---- ChildProcess ----

bool ChildProcess::Spawn(const std::string& commandLine, SignalPipe* inherit, int& error) {
  Release();
  exited_ = terminated_ = false;
  exitCode_ = -1;
  signal_ = 0;
  const std::vector<std::string> args = SplitCommandLine(commandLine);
  if (args.empty() || args[0].empty()) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  // The program is named, never searched for: CreateProcessW looks on PATH only when it is not.
  const std::wstring program = win::WidePath(args[0]);
  std::wstring line = win::Wide(commandLine);
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const bool handOver = inherit != nullptr && inherit->WriteDescriptor() >= 0;
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, handOver ? TRUE : FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
    error = static_cast<int>(::GetLastError());
    return false;
  }
  ::CloseHandle(info.hThread);
  pid_ = static_cast<pid_t>(info.dwProcessId);
  handle_ = info.hProcess;
  return true;
}

void ChildProcess::Record(int status) {
  exited_ = true;
  exitCode_ = status;
}

bool ChildProcess::Wait(int timeoutMs) {
  if (handle_ == nullptr) return false;
  if (exited_) return true;
  const DWORD rc = ::WaitForSingleObject(static_cast<HANDLE>(handle_),
                                         timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (rc != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  ::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
  Record(static_cast<int>(code));
  return true;
}

bool ChildProcess::Terminate(int exitCode, int& error) {
  if (handle_ == nullptr || exited_ || Wait(0)) {
    error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (!::TerminateProcess(static_cast<HANDLE>(handle_), static_cast<UINT>(exitCode))) {
    error = static_cast<int>(::GetLastError());
    // It may have ended on its own between the look and the call: its own code stands.
    if (Wait(0)) error = ERROR_INVALID_HANDLE;
    return false;
  }
  ::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
  Record(static_cast<int>(code));
  terminated_ = true;
  return true;
}

// Windows keeps no zombies: dropping the handle is all there is to give up.
void ChildProcess::Release() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  pid_ = -1;
  exited_ = false;
}

// ---- Shell and environment ----

bool ShellOpen(const std::string& target, int& error) {
  if (target.empty()) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  std::wstring wide = win::Wide(target);
  if (!LooksLikeUrl(target)) {
    wide = win::WidePath(target);
    if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
      error = static_cast<int>(::GetLastError());
      return false;
    }
  }
  const auto rc = reinterpret_cast<intptr_t>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) {
    // ShellExecute's own small codes; the thread's last error is the system's reason.
    const DWORD last = ::GetLastError();
    error = last != 0 ? static_cast<int>(last) : static_cast<int>(rc);
    return false;
  }
  return true;
}

bool SystemRunsWindowsPrograms() { return true; }

std::string FindProgramOnPath(const std::string& name) {
  if (name.empty()) return {};
  std::wstring found(MAX_PATH, L'\0');
  for (int round = 0; round < 2; ++round) {
    const DWORD n = ::SearchPathW(nullptr, win::WidePath(name).c_str(), L".exe",
                                  static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return {};
    if (n < found.size()) {
      found.resize(n);
      return win::NarrowPath(found);
    }
    found.assign(n, L'\0');  // the answer is the size needed
  }
  return {};
}

bool SetEnvironmentVariable(const std::string& name, const std::string& value, int& error) {
  if (name.empty() || name.find('=') != std::string::npos) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (!::SetEnvironmentVariableW(win::Wide(name).c_str(), win::Wide(value).c_str())) {
    error = static_cast<int>(::GetLastError());
    return false;
  }
  return true;
}

bool GetEnvironmentVariable(const std::string& name, std::string& value) {
  const std::wstring wide = win::Wide(name);
  DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return false;
  // Bounded by the environment block's own limit (32767 characters).
  if (size > 32768) return false;
  std::wstring out(size, L'\0');
  size = ::GetEnvironmentVariableW(wide.c_str(), out.data(), size);
  out.resize(size);
  value = win::Narrow(out);
  return true;
}

bool UnsetEnvironmentVariable(const std::string& name) {
  return !name.empty() && ::SetEnvironmentVariableW(win::Wide(name).c_str(), nullptr);
}

}  // namespace platform

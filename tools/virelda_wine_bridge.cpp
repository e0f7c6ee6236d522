// virelda-wine-bridge: starts a Windows game client under Wine for the Linux launcher and speaks
// the client's handshake on the launcher's behalf (docs/game-client-handshake.md).
//
//   virelda-wine-bridge.exe <wait-ms> <variable-base> <launcher-path> <client command line>
//
// A Windows client signals an inheritable event whose handle value it finds in
// <variable-base>_RUNNER; a Linux launcher cannot make one. The bridge, a Windows program run by
// Wine, makes the event (unnamed, auto-reset, inheritable), puts its value into
// <variable-base>_RUNNER and the launcher's path (a Linux path), as Windows names it, into
// <variable-base>_PARENT, and starts the client command line as it stands (working folder and
// environment are the bridge's, which are the launcher's) with inherited handles, in a job
// object that ends the client when the bridge is killed. Then it waits:
//  - the event is set: one byte goes to standard output, which is the launcher's handshake pipe;
//    the client is let out of the job and keeps running; exit code 0;
//  - the client ends first: the bridge ends with the client's exit code, without a byte;
//  - <wait-ms> pass: the client is ended with exit code 1, and so is the bridge.
// The client gets the bridge's standard error in place of its standard output, so that nothing
// it prints can read as the signal.
// A Windows program of its own: it speaks to the system directly, not through the launcher's
// libraries.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int kFailedExit = 125;  // the bridge could not start the client

int Fail(const wchar_t* what) {
  const DWORD error = GetLastError();
  std::fwprintf(stderr, L"virelda-wine-bridge: %ls failed (error %lu)\n", what,
                static_cast<unsigned long>(error));
  return kFailedExit;
}

// The launcher's path as Windows programs name it: Wine maps the Linux file system to a drive.
std::wstring WindowsPathOf(const std::wstring& unixPath) {
  using ToDos = WCHAR* (*)(const char*);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto toDos = kernel != nullptr ? reinterpret_cast<ToDos>(reinterpret_cast<void*>(
                                             GetProcAddress(kernel, "wine_get_dos_file_name")))
                                       : nullptr;
  if (toDos != nullptr) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, unixPath.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(size > 0 ? static_cast<size_t>(size) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, unixPath.c_str(), -1, &narrow[0], size, nullptr, nullptr);
    if (WCHAR* dos = toDos(narrow.c_str())) {
      std::wstring out(dos);
      HeapFree(GetProcessHeap(), 0, dos);
      return out;
    }
  }
  // Without Wine's own answer: its default mapping of "/" to Z:.
  std::wstring out = L"Z:" + unixPath;
  for (wchar_t& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

// The arguments of a command line, split as the C runtime splits its own: blanks separate
// outside quotes; 2n backslashes before a quote give n and the quote opens or closes; 2n+1 give
// n and a literal quote; other backslashes stay. The first argument ends at its closing quote or
// first blank, backslashes and all. The bridge splits itself rather than through the shell's
// library: a game folder may hold DLLs of the same names as the system's, and a program
// started from there would load them.
std::vector<std::wstring> SplitArguments(const wchar_t* line) {
  std::vector<std::wstring> args;
  const wchar_t* p = line;
  std::wstring current;
  if (*p == L'"') {
    for (++p; *p != L'\0' && *p != L'"'; ++p) current += *p;
    if (*p == L'"') ++p;
  } else {
    for (; *p != L'\0' && *p != L' ' && *p != L'\t'; ++p) current += *p;
  }
  args.push_back(current);
  for (;;) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (*p == L'\0') return args;
    current.clear();
    bool quoted = false;
    for (; *p != L'\0' && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
      size_t backslashes = 0;
      while (*p == L'\\') {
        ++backslashes;
        ++p;
      }
      if (*p == L'"') {
        current.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          current += L'"';
        } else if (quoted && p[1] == L'"') {
          current += L'"';  // "" inside quotes: a literal quote
          ++p;
        } else {
          quoted = !quoted;
        }
      } else {
        current.append(backslashes, L'\\');
        if (*p == L'\0') break;
        if (!quoted && (*p == L' ' || *p == L'\t')) break;
        current += *p;
      }
    }
    args.push_back(current);
    if (*p == L'\0') return args;
  }
}

bool ParseWait(const wchar_t* text, DWORD& ms) {
  wchar_t* end = nullptr;
  const unsigned long value = std::wcstoul(text, &end, 10);
  if (end == text || *end != L'\0' || value > 24ul * 3600 * 1000) return false;
  ms = static_cast<DWORD>(value);
  return true;
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = SplitArguments(GetCommandLineW());
  DWORD waitMs = 0;
  if (args.size() != 5 || !ParseWait(args[1].c_str(), waitMs) || args[2].empty() ||
      args[4].empty()) {
    std::fwprintf(stderr,
                  L"usage: virelda-wine-bridge.exe <wait-ms> <variable-base> <launcher-path> "
                  L"<client command line>\n");
    return 2;
  }
  const std::wstring& base = args[2];
  const std::wstring& launcherPath = args[3];
  std::wstring commandLine = args[4];

  // The signal reaches the launcher through standard output; the client must not inherit it.
  const HANDLE launcher = GetStdHandle(STD_OUTPUT_HANDLE);
  if (launcher != nullptr && launcher != INVALID_HANDLE_VALUE)
    SetHandleInformation(launcher, HANDLE_FLAG_INHERIT, 0);

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE event = CreateEventW(&inheritable, FALSE, FALSE, nullptr);
  if (event == nullptr) return Fail(L"CreateEvent");
  const std::wstring value = std::to_wstring(reinterpret_cast<uintptr_t>(event));
  if (!SetEnvironmentVariableW((base + L"_RUNNER").c_str(), value.c_str()))
    return Fail(L"SetEnvironmentVariable");
  // Passed as an argument rather than read from the environment: a shell between the launcher
  // and Wine may drop variables whose names hold a dot, as these do.
  SetEnvironmentVariableW((base + L"_PARENT").c_str(),
                          launcherPath.empty() ? nullptr : WindowsPathOf(launcherPath).c_str());

  // Killed, the bridge takes its client along: the job ends with the last handle to it.
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return Fail(L"CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return Fail(L"SetInformationJobObject");

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE clientOut = nullptr;
  const HANDLE errorOut = GetStdHandle(STD_ERROR_HANDLE);
  if (errorOut != nullptr && errorOut != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), errorOut, GetCurrentProcess(), &clientOut, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = clientOut;
    startup.hStdError = clientOut;
  }
  // The program is the command line's first argument as it stands: named to CreateProcess, so
  // that no ".exe" is added to a name without one and no other folder is searched.
  std::wstring program;
  {
    const std::wstring first = SplitArguments(commandLine.c_str())[0];
    const DWORD size = first.empty() ? 0 : GetFullPathNameW(first.c_str(), 0, nullptr, nullptr);
    if (size == 0) return Fail(L"GetFullPathName");
    program.assign(size, L'\0');
    program.resize(GetFullPathNameW(first.c_str(), size, &program[0], nullptr));
  }
  PROCESS_INFORMATION client{};
  if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                      nullptr, nullptr, &startup, &client)) {
    return Fail(L"CreateProcess");
  }
  if (clientOut != nullptr) CloseHandle(clientOut);
  if (!AssignProcessToJobObject(job, client.hProcess)) {
    TerminateProcess(client.hProcess, 1);
    return Fail(L"AssignProcessToJobObject");
  }
  ResumeThread(client.hThread);
  CloseHandle(client.hThread);

  const HANDLE waits[2] = {event, client.hProcess};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, waitMs);
  if (woke == WAIT_OBJECT_0) {
    // Signalled: the client outlives the bridge.
    limits.BasicLimitInformation.LimitFlags = 0;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    const char byte = 1;
    DWORD written = 0;
    WriteFile(launcher, &byte, 1, &written, nullptr);
    return written == 1 ? 0 : kFailedExit;
  }
  if (woke == WAIT_OBJECT_0 + 1) {
    DWORD code = kFailedExit;
    GetExitCodeProcess(client.hProcess, &code);
    return static_cast<int>(code);
  }
  TerminateProcess(client.hProcess, 1);
  WaitForSingleObject(client.hProcess, 5000);
  return 1;
}

/*
 * Starts child processes through posix_spawn and tracks them. ChildProcess::Spawn splits the
 * command line, optionally hands a SignalPipe's write end to the child, and keeps the pid; Wait,
 * Terminate and Record then collect its status. A child that is released or started by ShellOpen
 * is collected by a detached thread instead, so it leaves no zombie. SignalPipe lets a child
 * report readiness by writing one byte. FindProgramOnPath searches PATH the way a shell does, and
 * the environment functions wrap setenv, getenv and unsetenv.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/os.h"

// Every spawned child gets this environment, so setenv changes made before a spawn reach the
// child.
extern char** environ;

namespace platform {

namespace {

// Collects a child nobody waits for any more, so it does not stay a zombie.
void ReapInBackground(pid_t pid) {
  // std::thread's constructor throws when no thread can be started.
  try {
    std::thread([pid] {
      int status = 0;
      // EINTR is retried; any other error ends the thread.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the zombie stays until this process ends; nothing else is lost.
  }
}

// posix_spawn with the launcher's conventions: no PATH search unless asked, signal mask and the
// dispositions the launcher may have changed (SIGPIPE) reset for the child.
int SpawnArgv(const std::vector<std::string>& args, int inheritFd, int childFd, bool searchPath,
              pid_t& pid) {
  // An empty argv or program name fails with ENOENT before anything is spawned.
  if (args.empty() || args[0].empty()) return ENOENT;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // posix_spawn takes char* but does not change the strings; `args` keeps them alive until it
  // returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Each object that has been initialised is destroyed on every later path.
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  // dup2 onto the same number clears close-on-exec for the child only.
  if (inheritFd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, inheritFd, childFd);
  // The child starts with no signals blocked and SIGPIPE at its default action, whatever this
  // process has changed.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and default set above are ignored.
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) {
    // The spawn functions return an error number rather than setting errno; posix_spawnp searches
    // PATH for argv[0].
    rc = searchPath ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                    : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // 0 on success with `pid` set, or an errno value.
  return rc;
}

// A regular file this process may execute.
bool IsRunnableFile(const struct stat& st, const std::string& path) {
  // access checks execute permission with the real user and group ids.
  return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// ---- SignalPipe ----

SignalPipe::~SignalPipe() { Close(); }

// Close first, so that a second Create does not leak the earlier pipe.
bool SignalPipe::Create(int& error) {
  Close();
  int fds[2];
  // Both ends are close-on-exec; only the dup2 in SpawnArgv lets a child keep the write end.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = errno;
    return false;
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  return true;
}

void SignalPipe::CloseWriteEnd() {
  if (writeFd_ >= 0) close(writeFd_);
  writeFd_ = -1;
}

void SignalPipe::Close() {
  CloseWriteEnd();
  if (readFd_ >= 0) close(readFd_);
  readFd_ = -1;
}

// The remaining time is worked out again on each pass, so retries after EINTR never stretch the
// wait; a negative or zero timeout polls only once.
SignalPipe::WaitResult SignalPipe::Wait(int timeoutMs) {
  if (readFd_ < 0) return WaitResult::Failed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    pollfd p{readFd_, POLLIN, 0};
    const int rc = poll(&p, 1, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    if (rc == 0) return WaitResult::TimedOut;
    char byte = 0;
    const ssize_t n = read(readFd_, &byte, 1);
    if (n == 1) return WaitResult::Signalled;
    // End of file: every write end is closed, for example after CloseWriteEnd and the child's exit
    // without a byte.
    if (n == 0) return WaitResult::Closed;
    if (errno == EINTR || errno == EAGAIN) continue;
    return WaitResult::Failed;
  }
}

// ---- ChildProcess ----

bool ChildProcess::Spawn(const std::string& commandLine, SignalPipe* inherit, int& error) {
  // Any earlier child is handed to the reaper first, and the state is reset so no old exit code is
  // read for the new child.
  Release();
  pid_ = -1;
  exited_ = terminated_ = false;
  exitCode_ = -1;
  signal_ = 0;
  // A SignalPipe that is not open gives -1, so no descriptor is passed on.
  const int fd = inherit != nullptr ? inherit->WriteDescriptor() : -1;
  const int childFd =
      inherit != nullptr && inherit->DeliveredAsStandardOutput() ? STDOUT_FILENO : fd;
  pid_t pid = -1;
  const int rc = SpawnArgv(SplitCommandLine(commandLine), fd, childFd, false, pid);
  if (rc != 0) {
    error = rc;
    return false;
  }
  pid_ = pid;
  return true;
}

// A signal death is given the shell's code: SIGKILL (9) gives 137.
void ChildProcess::Record(int status) {
  exited_ = true;
  if (WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    signal_ = WTERMSIG(status);
    exitCode_ = 128 + signal_;
  }
}

bool ChildProcess::Wait(int timeoutMs) {
  // There is no child to wait for.
  if (pid_ <= 0) return false;
  // Already collected; waitpid would fail on a pid that has been reaped.
  if (exited_) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // A negative timeout blocks in waitpid; otherwise WNOHANG is checked every 5 ms until the
    // deadline, and a timeout of 0 checks once.
    const pid_t r = waitpid(pid_, &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (r == pid_) {
      Record(status);
      return true;
    }
    // ECHILD or any other error but EINTR ends the wait as not exited.
    if (r < 0 && errno != EINTR) return false;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::Terminate(int exitCode, int& error) {
  if (pid_ <= 0 || exited_) {
    error = ESRCH;
    return false;
  }
  if (kill(pid_, SIGKILL) != 0) {
    error = errno;
    return false;
  }
  int status = 0;
  // Blocks until the killed child is collected, retrying on EINTR.
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
  Record(status);
  // Only a death by SIGKILL counts as this call's work: the given code replaces 137, and
  // terminated_ keeps KilledBySignal false.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    terminated_ = true;
    exitCode_ = exitCode;
    return true;
  }
  // It ended on its own between the last look and the kill: its own code stands.
  error = ESRCH;
  return false;
}

void ChildProcess::Release() {
  // A running child's status is left to a detached thread, while an exited one has already been
  // collected; the exit code and signal are kept.
  if (pid_ > 0 && !exited_) ReapInBackground(pid_);
  pid_ = -1;
  exited_ = false;
}

// ---- Shell and environment ----

bool ShellOpen(const std::string& target, int& error) {
  if (target.empty()) {
    error = ENOENT;
    return false;
  }
  std::vector<std::string> args;
  bool searchPath = false;
  // URLs always go to xdg-open, found on PATH.
  if (LooksLikeUrl(target)) {
    args = {"xdg-open", target};
    searchPath = true;
  } else {
    struct stat st {};
    // A local target must exist, so a missing one fails with its own errno before anything starts.
    if (stat(target.c_str(), &st) != 0) {
      error = errno;
      return false;
    }
    // A leading "-" would read as an option of the program started.
    const std::string path = target[0] == '-' ? "./" + target : target;
    // The check uses the target as given, while the program is started as `path`: "-run.sh" starts
    // as "./-run.sh".
    if (IsRunnableFile(st, target)) {
      args = {path};
    } else {
      args = {"xdg-open", path};
      searchPath = true;
    }
  }
  pid_t pid = -1;
  const int rc = SpawnArgv(args, -1, -1, searchPath, pid);
  if (rc != 0) {
    error = rc;
    return false;
  }
  // Not waited for; the detached thread collects it.
  ReapInBackground(pid);
  return true;
}

bool SystemRunsWindowsPrograms() { return false; }

std::string FindProgramOnPath(const std::string& name) {
  const auto runnable = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && IsRunnableFile(st, path);
  };
  if (name.empty()) return {};
  // A name holding "/" is checked as it stands, without PATH.
  if (name.find('/') != std::string::npos) return runnable(name) ? name : std::string();
  const char* path = getenv("PATH");
  // When PATH is unset this fixed list is searched.
  const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = folders.find(':', start);
    // With no colon left, npos takes the rest of the string. For PATH "/usr/bin::/bin" the folders
    // are "/usr/bin", "" and "/bin".
    std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
    if (folder.empty()) folder = ".";  // an empty entry is the current folder, as for a shell
    const std::string candidate = folder + "/" + name;
    if (runnable(candidate)) return candidate;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

bool SetEnvironmentVariable(const std::string& name, const std::string& value, int& error) {
  // Empty names and names holding "=" are refused up front with EINVAL.
  if (name.empty() || name.find('=') != std::string::npos) {
    error = EINVAL;
    return false;
  }
  // The third argument 1 replaces an existing value.
  if (setenv(name.c_str(), value.c_str(), 1) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool GetEnvironmentVariable(const std::string& name, std::string& value) {
  const char* v = getenv(name.c_str());
  if (v == nullptr) return false;
  // Copied at once, since a later setenv may invalidate getenv's pointer.
  value = v;
  return true;
}

bool UnsetEnvironmentVariable(const std::string& name) {
  // An empty name answers false without a call; unsetting a variable that is not set still
  // succeeds.
  return !name.empty() && unsetenv(name.c_str()) == 0;
}

}  // namespace platform

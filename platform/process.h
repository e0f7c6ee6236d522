// Child processes, the shell's "open" verb and environment variables.
//
// Contract: every function may be called from any thread and never throws; failures answer false
// and put an errno value in `error`. Command lines have the shape of a Windows command line: a
// quoted or bare program, then arguments separated by blanks; SplitCommandLine says how they
// become the child's argv. The program is never searched on PATH: a name without "/" is taken
// relative to the current directory, as the launcher's game client is.
//
// A ChildProcess owns the right to wait for and terminate its child; dropping it leaves the child
// running (its exit status is then collected by a detached thread so no zombie stays behind).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Splits a command line into argv: blanks and tabs separate, a double-quoted run keeps its blanks
// (the quotes are removed), and a backslash before a double quote yields the quote itself. Every
// other backslash is kept, so Windows-style paths survive.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The same split, keeping for each argument where its characters came from: `from[i]` is the
// position in the command line of `text[i]`, `end` is one past the argument's last character
// there (its closing quote included).
struct CommandLineArgument {
  std::string text;
  std::vector<size_t> from;
  size_t end = 0;
};
std::vector<CommandLineArgument> SplitCommandLineWithPositions(const std::string& commandLine);

// `text` written as one argument of a command line: SplitCommandLine gives it back unchanged,
// whatever blanks, quotes and backslashes it holds.
std::string QuoteCommandLineArgument(const std::string& text);

// A one-way channel a child signals through: the write end is inherited by the next child spawned
// with it, the read end stays with this process only.
class SignalPipe {
 public:
  SignalPipe() = default;
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  bool Create(int& error);
  bool IsOpen() const { return readFd_ >= 0; }
  // The next child gets the write end as its standard output instead of under its own number
  // (POSIX; a helper program that signals by writing one byte there).
  void DeliverAsStandardOutput() { asStandardOutput_ = true; }
  bool DeliveredAsStandardOutput() const { return asStandardOutput_; }
  // The descriptor number the child finds the write end under (the same number as here).
  int WriteDescriptor() const { return writeFd_; }
  // The number the next child finds it under: WriteDescriptor(), or 1 when it is delivered as
  // the child's standard output.
  int ChildDescriptor() const { return asStandardOutput_ ? 1 : writeFd_; }
  // Drops this process's copy of the write end, so that only the child can signal and its exit
  // without a byte reads as end of file.
  void CloseWriteEnd();
  enum class WaitResult { Signalled, Closed, TimedOut, Failed };
  // Waits up to `timeoutMs` for one byte.
  WaitResult Wait(int timeoutMs);
  void Close();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  bool asStandardOutput_ = false;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the command line's program with the current environment and directory. The write end
  // of `inherit` (when given and open) is passed to the child under its own number.
  bool Spawn(const std::string& commandLine, SignalPipe* inherit, int& error);

  bool IsRunning() const { return pid_ > 0 && !exited_; }
  pid_t Pid() const { return pid_; }

  // Waits up to `timeoutMs` (negative: forever) for the child to end; true when it has.
  bool Wait(int timeoutMs);
  // Ends the child at once (SIGKILL) and collects it. Its exit code then reads `exitCode`, as a
  // terminated Windows process's does; a child that had already ended keeps its own code and
  // the call answers false with ESRCH.
  bool Terminate(int exitCode, int& error);
  // The exit code once the child has ended: its exit status, 128 + signal for a signal death,
  // or the code given to Terminate. -1 while it runs.
  int ExitCode() const { return exitCode_; }
  // True when the child ended by a signal that this object did not send.
  bool KilledBySignal() const { return signal_ != 0 && !terminated_; }
  // Gives up the child: it keeps running, and a detached thread collects its status later.
  void Release();

 private:
  void Record(int status);

  pid_t pid_ = -1;
  void* handle_ = nullptr;  // the process handle, where the system gives one (Windows)
  bool exited_ = false;
  bool terminated_ = false;
  int exitCode_ = -1;
  int signal_ = 0;
};

// The shell's "open" verb: a URL or a document goes to xdg-open, an executable file is started
// directly without arguments. Does not wait. A missing local target fails with ENOENT.
bool ShellOpen(const std::string& target, int& error);

// The program a bare name (no "/") starts from the folders of PATH, as a shell would find it: the
// first regular, executable file of that name; a name holding a "/" is checked itself. Empty
// when there is none.
std::string FindProgramOnPath(const std::string& name);

// True where the system starts Windows programs itself (Windows); elsewhere they need Wine.
bool SystemRunsWindowsPrograms();

// Environment of this process (children spawned afterwards inherit it).
bool SetEnvironmentVariable(const std::string& name, const std::string& value, int& error);
// False when the variable is not set.
bool GetEnvironmentVariable(const std::string& name, std::string& value);
bool UnsetEnvironmentVariable(const std::string& name);

}  // namespace platform

/*
 * Answers questions about the running process from /proc and the C library: the executable's path,
 * the command line, the current folder, root rights and whether a tracer is attached. The command
 * line is rebuilt from the NUL-separated argument list, and each argument holding a blank is put
 * in double quotes. DebuggerOutput writes to standard error only while IsDebuggerAttached finds a
 * tracer.
 */
#include "platform/process_info.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/files.h"
#include "platform/os.h"

namespace platform {

namespace {

std::string QuoteArgument(const std::string& arg) {
  // An argument without blanks or tabs is returned as is; the rest, the empty argument included,
  // is wrapped in quotes: `a b` gives `"a b"`, empty gives `""`.
  if (!arg.empty() && arg.find_first_of(" \t") == std::string::npos) return arg;
  return "\"" + arg + "\"";
}

}  // namespace

std::string ModulePath() {
  char buffer[PATH_MAX];
  // readlink writes no terminating NUL, so the returned count sets the length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::string SystemCommandLine() {
  std::string raw;
  if (!ReadFile("/proc/self/cmdline", raw)) return {};
  std::string line;
  size_t start = 0;
  while (start < raw.size()) {
    // Arguments are separated by NUL and the last one ends with NUL too: "app\0-x\0a b\0" becomes
    // `app -x "a b"`.
    size_t end = raw.find('\0', start);
    // A final argument without its NUL runs to the end of the data.
    if (end == std::string::npos) end = raw.size();
    if (!line.empty()) line += ' ';
    line += QuoteArgument(raw.substr(start, end - start));
    start = end + 1;
  }
  return line;
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  // An empty string when getcwd fails, for example on a path longer than the buffer.
  if (!::getcwd(buffer, sizeof buffer)) return {};
  return buffer;
}

// Checks the effective user id, so a set-user-id root program counts too.
bool RunsWithHighestRights() { return ::geteuid() == 0; }

bool IsDebuggerAttached() {
  std::string status;
  if (!ReadFile("/proc/self/status", status)) return false;
  size_t pos = status.find("TracerPid:");
  if (pos == std::string::npos) return false;
  // Skips the 10 characters of "TracerPid:".
  pos += 10;
  while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
  // The tracer's pid is 0 when none is attached, so any other first digit means a tracer.
  return pos < status.size() && status[pos] != '0';
}

void DebuggerOutput(const std::string& text) {
  if (!IsDebuggerAttached()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform

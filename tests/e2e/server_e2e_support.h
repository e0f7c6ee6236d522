// Real programs for the server's end-to-end tests: virelda-mkrelease, virelda-patchd, and the
// Python mirrors (http.server, pyftpdlib), each on an ephemeral port of 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

// Declared here so that posix_spawn can hand the test's own environment to each child it starts.
extern char** environ;

namespace server_e2e {

namespace fs = std::filesystem;

using test_support::TempDir;

// Creates the parent folders first, so nested paths such as "demo12/data/file1.bin" can be written
// in one call; an existing file is truncated and rewritten, and binary mode keeps the bytes
// exactly as given.
inline void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Reads the whole file in binary mode, so the result holds every byte, including line ends and
// NULs; WaitForPort and log() call it again and again to see new content.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with stdout and stderr in a log file; SIGTERM and reaped on destruction.
class Child {
 public:
  // argv[0] must be a full path because posix_spawn does no PATH search; the char pointers point
  // into `argv`, which only has to outlive this call. The log is opened as fd 1 and only then
  // duplicated onto fd 2, so stdout and stderr share one file; in the other order, stderr would
  // copy the test's stdout. When the spawn fails, pid_ stays -1, and Signal and Stop then do
  // nothing.
  Child(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Runs Stop, so a test that leaves early through a failed ASSERT still ends and reaps its server
  // or mirror.
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // Sends SIGTERM and answers the exit status (-1 when it had to be killed).
  int Stop() {
    // A second Stop sends nothing and answers the status stored by the first.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 500 checks 10 ms apart give the child about 5 s to exit after SIGTERM before it is killed.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A child that ended through a signal, SIGTERM included, also counts as -1; only a normal
        // exit gives its exit code.
        return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Waits up to 10 s for `path` to hold a complete first line and answers it as a port.
inline int WaitForPort(const std::string& path) {
  // The port only counts once a newline follows it, so a file caught halfway through a write is
  // never read as a port. When the 10 s pass, the empty line becomes 0, which the tests reject
  // with ASSERT_GT.
  const std::string line = test_support::WaitForText(
      [&] {
        const std::string text = ReadFile(path);
        const size_t lf = text.find('\n');
        return lf == std::string::npos ? std::string() : text.substr(0, lf);
      },
      std::chrono::milliseconds(10000));
  return line.empty() ? 0 : std::atoi(line.c_str());
}

inline int RunMkRelease(const TempDir& tmp, const std::vector<std::string>& args) {
  // Each argument is wrapped in single quotes, and a quote inside it becomes '\'', so the shell
  // passes it through unchanged: 'http'mirror1/patch turns into ''\''http'\''mirror1/patch'.
  // Output is appended, so the log keeps every run made in one temp folder.
  std::string command = std::string(VIRELDA_BIN_DIR) + "/virelda-mkrelease --quiet";
  for (const std::string& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  command += " >>" + tmp / "mkrelease.log" + " 2>&1";
  int status = std::system(command.c_str());
  // A run ended by a signal answers -1, which fails the tests' ASSERT_EQ(..., 0).
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// virelda-patchd on one ephemeral port of 127.0.0.1.
class Patchd {
 public:
  // "--port 0" lets the system pick a free port, and the server writes it to the ports file. The
  // file is removed first so that a stale one is never read. `extra` is appended after the fixed
  // options.
  Patchd(const TempDir& tmp, const std::string& release, std::vector<std::string> extra = {})
      : portsFile_(tmp / "patchd.ports"), log_(tmp / "patchd.log") {
    std::vector<std::string> argv = {std::string(VIRELDA_BIN_DIR) + "/virelda-patchd",
                                     "--release",
                                     release,
                                     "--address",
                                     "127.0.0.1",
                                     "--port",
                                     "0",
                                     "--ports-file",
                                     portsFile_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fs::remove(portsFile_);
    // Held through a unique_ptr because Child can be neither copied nor assigned.
    child_ = std::make_unique<Child>(argv, log_);
    port_ = WaitForPort(portsFile_);
  }
  int port() const { return port_; }
  Child& child() { return *child_; }
  // Rereads the file on every call, so polling loops see lines the server has just written.
  std::string log() const { return ReadFile(log_); }

 private:
  std::string portsFile_, log_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// python3 -m http.server serving `root`.
class HttpMirror {
 public:
  // The script writes the port to a .tmp file and renames it, so the port file only ever appears
  // complete.
  HttpMirror(const TempDir& tmp, const std::string& root) {
    const std::string script = tmp / "http_mirror.py";
    WriteFile(script,
              "import http.server, functools, os, sys\n"
              "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
              "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
              "open(sys.argv[2] + '.tmp', 'w').write('%d\\n' % s.server_address[1])\n"
              "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
              "s.serve_forever()\n");
    // The interpreter is given by its absolute path because Child does no PATH search.
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", script, root, tmp / "http.port"},
        tmp / "http.log");
    port_ = WaitForPort(tmp / "http.port");
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// pyftpdlib serving `root` to anonymous users (read only).
class FtpMirror {
 public:
  FtpMirror(const TempDir& tmp, const std::string& root) {
    const std::string script = tmp / "ftp_mirror.py";
    WriteFile(script,
              "import os, sys, logging\n"
              "from pyftpdlib.authorizers import DummyAuthorizer\n"
              "from pyftpdlib.handlers import FTPHandler\n"
              "from pyftpdlib.servers import FTPServer\n"
              "logging.basicConfig(level=logging.WARNING)\n"
              "a = DummyAuthorizer()\n"
              "a.add_anonymous(sys.argv[1])\n"
              "FTPHandler.authorizer = a\n"
              "s = FTPServer(('127.0.0.1', 0), FTPHandler)\n"
              "open(sys.argv[2] + '.tmp', 'w').write('%d\\n' % s.address[1])\n"
              "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
              "s.serve_forever()\n");
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", script, root, tmp / "ftp.port"},
        tmp / "ftp.log");
    // Reads the port written by the same write-then-rename sequence as the HTTP mirror.
    port_ = WaitForPort(tmp / "ftp.port");
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace server_e2e

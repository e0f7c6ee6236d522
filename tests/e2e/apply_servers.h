// Real peers for the patch-application end-to-end tests: the release builder, the reference
// patch server and a python http.server mirror, each on 127.0.0.1 with an ephemeral port.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace apply_e2e {

// A child process whose stdout and stderr go to `logPath`; stopped (SIGTERM, then SIGKILL) on
// destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& logPath) : logPath_(logPath) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Output() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// Runs a program to its end; answers its exit code (-1 when it could not run).
inline int RunProgram(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until `probe` answers a non-empty text (at most 15 s).
template <class Probe>
std::string WaitFor(Probe probe) {
  return test_support::WaitForText(probe, std::chrono::milliseconds(15000));
}

// python3 -m http.server on 127.0.0.1, port 0, serving `folder`.
class HttpMirror {
 public:
  HttpMirror(const std::string& folder, const std::string& logPath)
      : child_({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                "--directory", folder},
               logPath) {
    const std::string port = WaitFor([&] {
      std::smatch m;
      const std::string out = child_.Output();
      return std::regex_search(out, m, std::regex("port ([0-9]+)")) ? m[1].str() : std::string();
    });
    port_ = port.empty() ? 0 : std::stoi(port);
  }
  int port() const { return port_; }

 private:
  Child child_;
  int port_ = 0;
};

// virelda-patchd on 127.0.0.1, port 0, serving `releaseDir`.
class PatchServerProcess {
 public:
  PatchServerProcess(const std::string& releaseDir, const std::string& workDir)
      : portsFile_(workDir + "/patchd.ports"),
        child_({std::string(VIRELDA_BIN_DIR) + "/virelda-patchd", "--release", releaseDir,
                "--address", "127.0.0.1", "--port", "0", "--ports-file", workDir + "/patchd.ports"},
               workDir + "/patchd.log") {
    const std::string port = WaitFor([&] {
      std::ifstream in(portsFile_);
      std::string line;
      return std::getline(in, line) ? line : std::string();
    });
    port_ = port.empty() ? 0 : std::stoi(port);
  }
  int port() const { return port_; }
  std::string Output() const { return child_.Output(); }

 private:
  std::string portsFile_;
  Child child_;
  int port_ = 0;
};

}  // namespace apply_e2e

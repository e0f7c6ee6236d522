// Real download servers for the transfer tests, each on 127.0.0.1 with an ephemeral port, serving
// a temporary folder: python's http.server (HTTP/1.1, so that connections are kept) and pyftpdlib,
// and the servers operators run, nginx and vsftpd (system_mirrors.h). Each server's log can be
// read: the FTP servers log every command they receive.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "tests/e2e/system_mirrors.h"
#endif
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

#ifndef _WIN32
extern char** environ;
#endif

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t word = rng();
    std::memcpy(&out[i], &word, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

// Words of an FTP server's log, which differ from program to program.
struct FtpLogWords {
  std::string command;        // stands before each command received, e.g. `command + "RETR /a"`
  std::string sessionOpened;  // once per control connection
  std::string loggedIn;       // once per login
  std::string fileSent;       // once per file sent whole
};

// A download server of any kind, as the tests see it.
class DownloadServer {
 public:
  virtual ~DownloadServer() = default;
  // 0 when the server did not start; StartError() then says why.
  virtual int port() const = 0;
  virtual std::string StartError() = 0;
  virtual std::string Log() = 0;
  virtual FtpLogWords ftpWords() const = 0;
  // Waits (a few seconds at most) until `needle` occurs `count` times in the log; answers how
  // often it occurs then.
  virtual int WaitForCount(const std::string& needle, int count) {
    int found = 0;
    test_support::WaitUntil([&] { return (found = Count(Log(), needle)) >= count; },
                            std::chrono::milliseconds(5000));
    return found;
  }

 protected:
  static int Count(const std::string& text, const std::string& needle) {
    int found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++found;
    return found;
  }
};

#ifdef _WIN32
// Under wine the test is a Windows program and the servers stay Linux programs on 127.0.0.1: wine
// starts a Linux program that CreateProcess names by its unix path (Z:\usr\bin\python3), but
// hands it none of the Windows pipes, and its parent is not this program's process (wine forks on
// the way). So a small python wrapper runs the server with its output in a log file and ends it
// when the stop file appears, or after five minutes should this program die before writing it.
inline std::string UnixPathOf(const std::string& windowsPath) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return {};
  const std::wstring wide(windowsPath.begin(), windowsPath.end());  // temporary paths are ASCII
  char* unixPath = toUnix(wide.c_str());
  if (unixPath == nullptr) return {};
  std::string out(unixPath);
  HeapFree(GetProcessHeap(), 0, unixPath);
  return out;
}

class PythonServer : public DownloadServer {
 public:
  PythonServer(const std::vector<std::string>& args, const std::string& portPattern) {
    run_.Write("wrapper.py",
               "import os, subprocess, sys, time\n"
               "log, stop, done = sys.argv[1:4]\n"
               "end = time.monotonic() + 300\n"
               "try:\n"
               "    server = subprocess.Popen(['/usr/bin/python3', '-u'] + sys.argv[4:],\n"
               "                              stdout=open(log, 'wb'), stderr=subprocess.STDOUT)\n"
               "    while (server.poll() is None and time.monotonic() < end and\n"
               "           not os.path.exists(stop)):\n"
               "        time.sleep(0.05)\n"
               "    server.terminate()\n"
               "    server.wait()\n"
               "finally:\n"
               "    open(done, 'w').close()\n");
    const std::string unixRun = UnixPathOf(run_.path());
    if (unixRun.empty()) {
      error_ = "no unix path for " + run_.path();
      return;
    }
    std::string command = "Z:\\usr\\bin\\python3 " + unixRun + "/wrapper.py " + unixRun + "/log " +
                          unixRun + "/stop " + unixRun + "/done";
    for (const std::string& arg : args) command += " \"" + arg + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      error_ = "CreateProcess failed: " + std::to_string(GetLastError());
      return;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    started_ = true;
    const std::regex pattern(portPattern);
    test_support::WaitUntil(
        [&] {
          std::smatch m;
          const std::string log = Log();
          if (std::regex_search(log, m, pattern)) port_ = std::atoi(m[1].str().c_str());
          return port_ != 0 || std::filesystem::exists(run_.path() + "/done");
        },
        std::chrono::milliseconds(30000));
  }
  ~PythonServer() override {
    if (!started_) return;
    run_.Write("stop", "");
    test_support::WaitUntil([&] { return std::filesystem::exists(run_.path() + "/done"); },
                            std::chrono::milliseconds(10000));
  }
  int port() const override { return port_; }
  std::string StartError() override { return error_ + " python3 named no port: " + Log(); }
  std::string Log() override {
    std::ifstream in(run_.path() + "/log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  FtpLogWords ftpWords() const override {
    return {"<- ", "FTP session opened", "logged in", "completed=1"};
  }

 private:
  test_support::TempDir run_;  // outside the served folder
  bool started_ = false;
  int port_ = 0;
  std::string error_;
};
#else
class PythonServer : public DownloadServer {
 public:
  // Runs /usr/bin/python3 with `args` and waits until its output names the port (first capture
  // group of `portPattern`).
  PythonServer(const std::vector<std::string>& args, const std::string& portPattern) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> all{"/usr/bin/python3", "-u"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] { ReadOutput(); });
    const std::regex pattern(portPattern);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      std::smatch m;
      if (std::regex_search(log_, m, pattern)) port_ = std::atoi(m[1].str().c_str());
      return port_ != 0 || ended_;
    });
  }
  ~PythonServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (readFd_ != -1) close(readFd_);
  }

  int port() const override { return port_; }
  std::string StartError() override { return "python3 named no port: " + Log(); }
  std::string Log() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  FtpLogWords ftpWords() const override {
    return {"<- ", "FTP session opened", "logged in", "completed=1"};
  }
  int WaitForCount(const std::string& needle, int count) override {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = 0;
    changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      found = Count(log_, needle);
      return found >= count || ended_;
    });
    return found;
  }

 private:
  void ReadOutput() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(readFd_, buffer, sizeof buffer);
      if (got <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      log_.append(buffer, static_cast<size_t>(got));
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int readFd_ = -1;
  int port_ = 0;
  bool ended_ = false;
  std::string log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread reader_;
};

#endif

// The served folder as the Linux server names it.
inline std::string ServedFolder(const std::string& folder) {
#ifdef _WIN32
  return UnixPathOf(folder);
#else
  return folder;
#endif
}

inline std::unique_ptr<PythonServer> StartHttpServer(const std::string& folder) {
  return std::make_unique<PythonServer>(
      std::vector<std::string>{"-m", "http.server", "--bind", "127.0.0.1", "--protocol", "HTTP/1.1",
                               "--directory", ServedFolder(folder), "0"},
      "Serving HTTP on 127\\.0\\.0\\.1 port ([0-9]+)");
}

inline std::unique_ptr<PythonServer> StartFtpServer(const std::string& folder) {
  return std::make_unique<PythonServer>(
      std::vector<std::string>{"-m", "pyftpdlib", "-D", "-i", "127.0.0.1", "-p", "0", "-d",
                               ServedFolder(folder)},
      "starting FTP server on 127\\.0\\.0\\.1:([0-9]+)");
}

#ifndef _WIN32
// nginx or vsftpd with its scratch files in a folder of its own.
class SystemServer : public DownloadServer {
 public:
  SystemServer(system_mirror::Software software, const std::string& folder)
      : mirror_(software, folder, run_.path() + "/server") {}
  int port() const override { return mirror_.port(); }
  std::string StartError() override { return mirror_.error(); }
  std::string Log() override { return mirror_.Log(); }
  FtpLogWords ftpWords() const override {
    return {"FTP command: Client \"127.0.0.1\", \"", "CONNECT: Client",
            "OK LOGIN:", "OK DOWNLOAD:"};
  }

 private:
  test_support::TempDir run_;  // outside the served folder
  system_mirror::Mirror mirror_;
};

#endif

enum class ServerKind { PythonHttp, Nginx, Pyftpdlib, Vsftpd };

// Why a kind of server does not run for the Windows build of the tests (null: it runs).
inline const char* WindowsSkipReason(ServerKind kind) {
#ifdef _WIN32
  if (kind == ServerKind::Nginx || kind == ServerKind::Vsftpd)
    return "nginx and vsftpd are set up by system_mirrors.h through POSIX calls (their users, "
           "configuration and signals); the Windows build runs the python servers only";
#endif
  (void)kind;
  return nullptr;
}

inline bool IsHttp(ServerKind kind) {
  return kind == ServerKind::PythonHttp || kind == ServerKind::Nginx;
}

inline const char* KindName(ServerKind kind) {
  switch (kind) {
    case ServerKind::PythonHttp: return "PythonHttp";
    case ServerKind::Nginx: return "Nginx";
    case ServerKind::Pyftpdlib: return "Pyftpdlib";
    case ServerKind::Vsftpd: return "Vsftpd";
  }
  return "?";
}

inline std::unique_ptr<DownloadServer> StartServer(ServerKind kind, const std::string& folder) {
  switch (kind) {
    case ServerKind::PythonHttp: return StartHttpServer(folder);
    case ServerKind::Pyftpdlib: return StartFtpServer(folder);
#ifdef _WIN32
    case ServerKind::Nginx:
    case ServerKind::Vsftpd: return nullptr;  // see WindowsSkipReason
#else
    case ServerKind::Nginx:
      return std::make_unique<SystemServer>(system_mirror::Software::Nginx, folder);
    case ServerKind::Vsftpd:
      return std::make_unique<SystemServer>(system_mirror::Software::Vsftpd, folder);
#endif
  }
  return nullptr;
}

// Real download servers for the transfer tests, each on 127.0.0.1 with an ephemeral port, serving
// a temporary folder: python's http.server (HTTP/1.1, so that connections are kept) and pyftpdlib,
// and the servers operators run, nginx and vsftpd (system_mirrors.h). Each server's log can be
// read: the FTP servers log every command they receive.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "tests/e2e/system_mirrors.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

extern char** environ;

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

inline std::unique_ptr<PythonServer> StartHttpServer(const std::string& folder) {
  return std::make_unique<PythonServer>(
      std::vector<std::string>{"-m", "http.server", "--bind", "127.0.0.1", "--protocol", "HTTP/1.1",
                               "--directory", folder, "0"},
      "Serving HTTP on 127\\.0\\.0\\.1 port ([0-9]+)");
}

inline std::unique_ptr<PythonServer> StartFtpServer(const std::string& folder) {
  return std::make_unique<PythonServer>(
      std::vector<std::string>{"-m", "pyftpdlib", "-D", "-i", "127.0.0.1", "-p", "0", "-d", folder},
      "starting FTP server on 127\\.0\\.0\\.1:([0-9]+)");
}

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

enum class ServerKind { PythonHttp, Nginx, Pyftpdlib, Vsftpd };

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
    case ServerKind::Nginx:
      return std::make_unique<SystemServer>(system_mirror::Software::Nginx, folder);
    case ServerKind::Vsftpd:
      return std::make_unique<SystemServer>(system_mirror::Software::Vsftpd, folder);
  }
  return nullptr;
}

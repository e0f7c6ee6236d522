// nginx and vsftpd as download mirrors for the e2e tests, started from the configuration files
// the operator's guide hands out (docs/mirrors/), on 127.0.0.1 and a free port, in the
// foreground, with their pid, log and scratch files in a folder of their own. A missing server
// program is an error the test reports (scripts/setup.sh installs both), never a silent skip.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace system_mirror {

enum class Software { Nginx, Vsftpd };

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port of 127.0.0.1 that nobody listened on a moment ago.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Whether a socket listens on 127.0.0.1:`port`, read from the kernel's table without connecting
// (a probe connection would show in the server's log as a client).
inline bool Listening(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state;
    fields >> slot >> localAddress >> remoteAddress >> state;
    if (localAddress == local && state == "0A") return true;  // 0A: LISTEN
  }
  return false;
}

// The configuration file `name` of docs/mirrors with every @WORD@ replaced from `values`.
// Answers "" and sets `error` when the file is missing or a word has no value.
inline std::string FillTemplate(const std::string& name,
                                const std::map<std::string, std::string>& values,
                                std::string& error) {
  const std::string path = std::string(VIRELDA_SOURCE_DIR) + "/docs/mirrors/" + name;
  std::string text = ReadAll(path);
  if (text.empty()) {
    error = "cannot read " + path;
    return "";
  }
  for (const auto& [word, value] : values) {
    const std::string key = "@" + word + "@";
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  // A word left over is a part of the template the test does not know how to fill.
  std::smatch left;
  if (std::regex_search(text, left, std::regex("@[A-Z_]+@"))) {
    error = name + " has an unfilled word " + left.str();
    return "";
  }
  return text;
}

class Mirror {
 public:
  // Starts `software` serving `root` read-only, with its files in `runDir` (made if missing).
  // Afterwards either port() > 0 or error() says why not.
  Mirror(Software software, const std::string& root, const std::string& runDir)
      : software_(software), runDir_(runDir) {
    const std::string program =
        software == Software::Nginx ? "/usr/sbin/nginx" : "/usr/sbin/vsftpd";
    if (access(program.c_str(), X_OK) != 0) {
      error_ = program + " is not installed (scripts/setup.sh installs it)";
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(runDir_ + "/empty", ec);
    // vsftpd's helper directory must not be writable by anyone but root.
    chmod((runDir_ + "/empty").c_str(), 0755);
    // vsftpd serves anonymous users as the unprivileged "ftp" account, locked into the root.
    if (software == Software::Vsftpd) chmod(root.c_str(), 0755);
    // Another process may take the free port before the server binds it: try a few.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = FreeLoopbackPort();
      std::map<std::string, std::string> values = {{"PORT", std::to_string(port)},
                                                   {"ROOT", root},
                                                   {"RUN", runDir_},
                                                   {"ADDR", "127.0.0.1"},
                                                   {"USER", CurrentUser()}};
      const std::string name = software == Software::Nginx ? "nginx.conf" : "vsftpd.conf";
      const std::string text = FillTemplate(name, values, error_);
      if (text.empty()) return;
      const std::string conf = runDir_ + "/" + name;
      std::ofstream(conf, std::ios::binary) << text;
      std::vector<std::string> argv = {program};
      if (software == Software::Nginx)
        argv.insert(argv.end(), {"-p", runDir_, "-e", runDir_ + "/error.log", "-c", conf});
      else
        argv.push_back(conf);
      if (!Spawn(argv)) return;
      for (int i = 0; i < 1000; ++i) {
        if (Listening(port)) {
          port_ = port;
          break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          error_ = program + " ended at start: " + ReadAll(runDir_ + "/console.log") +
                   ReadAll(runDir_ + "/error.log");
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (port_ == 0) Stop();
    }
    if (port_ == 0 && error_.empty()) error_ = program + " did not listen";
    if (port_ != 0) error_.clear();
  }
  ~Mirror() { Stop(); }
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // The server's own log: every FTP command and answer for vsftpd, the access log for nginx.
  std::string Log() const {
    return ReadAll(runDir_ + (software_ == Software::Nginx ? "/access.log" : "/vsftpd.log"));
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // nginx's workers run as this account; as the test's own user they can read its temp folders.
  static std::string CurrentUser() {
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
      return found->pw_name;
    return std::to_string(geteuid());
  }

  bool Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (runDir_ + "/console.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error_ = argv[0] + " could not be started: " + std::strerror(rc);
      return false;
    }
    return true;
  }

  Software software_;
  std::string runDir_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace system_mirror

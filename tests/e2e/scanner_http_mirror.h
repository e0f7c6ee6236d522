// A real download mirror for the scanner's tests: /usr/bin/python3 -m http.server on 127.0.0.1
// with an ephemeral port, serving a temporary folder.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace scanner_test {

class HttpMirror {
 public:
  explicit HttpMirror(const std::string& root) : root_(root) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
            "--directory", root.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    FILE* in = fdopen(out[0], "r");
    char line[512];
    if (in && fgets(line, sizeof line, in)) {
      const char* at = strstr(line, " port ");
      if (at) port_ = atoi(at + 6);
    }
    // Keep reading (and dropping) its output so the server never blocks on a full pipe.
    if (in) {
      drain_ = std::thread([in] {
        char buf[512];
        while (fgets(buf, sizeof buf, in)) {
        }
        fclose(in);
      });
    }
  }
  ~HttpMirror() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
  }
  int port() const { return port_; }
  // "'http'127.0.0.1:PORT" as a server list item names it (built directly, not parsed).
  std::string HostText() const { return "'http'127.0.0.1:" + std::to_string(port_); }
  void Put(const std::string& path, const std::string& bytes) const {
    std::filesystem::path full = std::filesystem::path(root_) / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
  }

 private:
  std::string root_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread drain_;
};

}  // namespace scanner_test

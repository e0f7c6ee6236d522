// The fixture of the headless launcher's end-to-end tests: a game build, a release by
// virelda-mkrelease in root_/release served by virelda-patchd, the start page (root_/web) and the
// mirror served by python3 -m http.server (requests logged to root_/http.log), and a copy of the
// launcher program in the game folder root_/install.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/single_instance.h"
#include "platform/files.h"
#include "tests/e2e/apply_servers.h"
#include "tests/support/temp_folder.h"

namespace launcher_e2e {

namespace fs = std::filesystem;

inline std::string ReadAll(const std::string& path) {
  std::string out;
  return platform::ReadFile(path, out) ? out : std::string("<missing>");
}

// Removes the single-instance lock file that launchers named `app` left behind: each test names
// its own application, and the machine's temporary folder would keep one file per test.
inline void RemoveInstanceLock(const std::string& app) {
  std::error_code ignored;
  fs::remove(app::SingleInstance::LockPath(app), ignored);
}

inline int32_t Stamp(const std::string& path) {
  std::string bytes;
  if (!platform::ReadFile(path, bytes) || bytes.size() != 4) return 0;
  return static_cast<int32_t>(static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
                              static_cast<uint8_t>(bytes[2]) << 16 |
                              static_cast<uint8_t>(bytes[3]) << 24);
}

inline size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

class HeadlessLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    // One application name per test: the single-instance lock is machine-wide.
    app_ = "LE" + std::to_string(getpid());
    for (const char* d : {"build/main/data/maps", "release/mirror", "install", "web"})
      fs::create_directories(root_ + "/" + d);
    files_ = {{"data/maps/first.map", "map one " + std::string(3000, 'm')},
              {"menu.txt", "New Game\n" + std::string(1500, 't')},
              {"theme.mp3", "ID3" + std::string(900, '\x11')},
              {"x.dll", "MZ library v1"}};
    for (const auto& [name, content] : files_)
      ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/" + name, content));
    mirror_ = std::make_unique<apply_e2e::HttpMirror>(root_, root_ + "/http.log");
    ASSERT_GT(mirror_->port(), 0);
    Publish(1);
    patchd_ = std::make_unique<apply_e2e::PatchServerProcess>(root_ + "/release", root_);
    ASSERT_GT(patchd_->port(), 0) << patchd_->Output();
    WritePage(patchd_->port(), "");
    fs::copy_file(std::string(VIRELDA_BIN_DIR) + "/virelda-launcher",
                  root_ + "/install/virelda-launcher");
  }
  void TearDown() override {
    patchd_.reset();
    mirror_.reset();
    RemoveInstanceLock(app_);
  }

  // Adds a version of the application name form app_ + `form` ("", "_TOOLS", "_LOCAL") built
  // from root_/build/`build`; `extra` are further virelda-mkrelease options.
  void Publish(int version, const std::string& form = "", const std::string& build = "main",
               const std::vector<std::string>& extra = {}) {
    const int port = releaseMirrorPort_ ? releaseMirrorPort_ : mirror_->port();
    const std::string mirrorText = "'http'127.0.0.1:" + std::to_string(port) + "/release/mirror/";
    std::vector<std::string> argv = {std::string(VIRELDA_BIN_DIR) + "/virelda-mkrelease",
                                     "--app",
                                     app_ + form,
                                     "--version",
                                     std::to_string(version),
                                     "--build",
                                     root_ + "/build/" + build,
                                     "--mirror",
                                     mirrorText};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(root_ + "/release");
    ASSERT_EQ(apply_e2e::RunProgram(argv, root_ + "/mkrelease.log"), 0)
        << ReadAll(root_ + "/mkrelease.log");
  }

  // The patch server reads its release when it starts: a new one after a Publish, and a page
  // naming its port.
  void RestartPatchServer(const std::string& pageExtra = "") {
    patchd_.reset();
    fs::remove(root_ + "/patchd.ports");
    patchd_ = std::make_unique<apply_e2e::PatchServerProcess>(root_ + "/release", root_);
    ASSERT_GT(patchd_->port(), 0) << patchd_->Output();
    WritePage(patchd_->port(), pageExtra);
  }

  void WritePage(int patchPort, const std::string& extra) {
    ASSERT_TRUE(
        platform::WriteFile(root_ + "/web/page.html",
                            "<html><!-- UPDATE_SERVER : 127.0.0.1 -->\n<!-- UPDATE_PORT : " +
                                std::to_string(patchPort) + " -->\n" + extra +
                                "<span id=MESSAGE></span><span id=ERROR_MESSAGE></span></html>"));
  }
  std::string PageUrl() const {
    return "http://127.0.0.1:" + std::to_string(mirror_->port()) + "/web/page.html";
  }

  struct LaunchRequest {
    std::vector<std::string> args;
    std::string pageUrl;  // empty: PageUrl()
    bool identityArguments =
        true;  // false: no /app_name and /start_page (the program's block gives them)
    // true: output is read through a pipe until every process holding it (a launcher the first
    // one started, too) has ended; false: into a file, until the first process ends.
    bool waitForAllWriters = false;
  };
  // Runs the launcher in the game folder; answers its exit status, its output in `output`.
  int Launch(std::vector<std::string> args, std::string& output, const std::string& pageUrl = "") {
    LaunchRequest request;
    request.args = std::move(args);
    request.pageUrl = pageUrl;
    return LaunchWith(request, output);
  }

  int LaunchWith(LaunchRequest request, std::string& output) {
    const std::string exe = root_ + "/install/virelda-launcher";
    std::vector<std::string> argv = {exe, "--headless"};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    if (request.identityArguments) {
      argv.push_back("/app_name:" + app_);
      argv.push_back("/start_page:" + (request.pageUrl.empty() ? PageUrl() : request.pageUrl));
    }
    const std::string log = root_ + "/launcher-run.log";
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (request.waitForAllWriters && pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir((root_ + "/install").c_str()) != 0) _exit(126);
      const int fd = request.waitForAllWriters
                         ? fds[1]
                         : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(cargs[0], cargs.data());
      _exit(127);
    }
    output.clear();
    if (request.waitForAllWriters) {
      close(fds[1]);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      char buffer[4096];
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
      }
      close(fds[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!request.waitForAllWriters) output = ReadAll(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Installed(const std::string& name) { return ReadAll(root_ + "/install/" + name); }

  test_support::TempDir temp_{"virelda-launcher-e2e"};  // removed after everything else
  std::string root_;
  std::string app_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::unique_ptr<apply_e2e::HttpMirror> mirror_;
  int releaseMirrorPort_ = 0;  // the download server a Publish names; 0: mirror_
  std::unique_ptr<apply_e2e::PatchServerProcess> patchd_;
};

}  // namespace launcher_e2e

// What the launcher program loads for each face. The program is copied into a game folder (with
// or without its window module beside it) and started with the dynamic loader's trace
// (LD_DEBUG=files), which names every library the process maps, also those loaded at run time:
// a terminal run must map no Qt library, a window run maps the module and Qt through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

constexpr char kModule[] = "virelda-launcher-window.so";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child started through env(1) with `env` (NAME=VALUE, or -u NAME), its output in `log`.
class Process {
 public:
  Process(const std::vector<std::string>& env, const std::vector<std::string>& argv,
          const std::string& cwd, const std::string& log) {
    std::vector<std::string> all = {"/usr/bin/env"};
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || chdir(cwd.c_str()) != 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended by itself (-1 when it did not within the wait).
  int Wait() {
    int status = 0;
    if (!test_support::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                 std::chrono::milliseconds(60000)))
      return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!test_support::WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                 std::chrono::milliseconds(5000))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// An X server of its own (Xvfb picks a free display number and tells it through -displayfd).
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& folder)
      : log_(folder + "/xvfb.log"),
        server_({}, {"/bin/sh", "-c", "exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24"},
                folder, log_) {
    display_ = test_support::WaitForText([&] {
      std::smatch m;
      const std::string out = ReadAll(log_);
      return std::regex_search(out, m, std::regex("(^|\n)([0-9]+)\n")) ? ":" + m[2].str()
                                                                       : std::string();
    });
  }
  const std::string& name() const { return display_; }

 private:
  std::string log_;
  Process server_;
  std::string display_;
};

class LauncherFaces : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    ASSERT_FALSE(root_.empty());
    for (const char* folder :
         {"/game", "/alone", "/usr/bin", "/usr/lib/virelda-launcher", "/trace", "/xdg"})
      fs::create_directories(root_ + folder);
    fs::permissions(root_ + "/xdg", fs::perms::owner_all, fs::perm_options::replace);
    // A page that starts no update: the terminal face binds it and ends.
    std::ofstream(root_ + "/page.html")
        << "<html><!-- DISABLE_UPDATE : 1 --><body>start page</body></html>";
    const std::string bin = VIRELDA_BIN_DIR;
    for (const char* folder : {"/game", "/alone", "/usr/bin"})
      fs::copy_file(bin + "/virelda-launcher", root_ + folder + "/virelda-launcher");
    if (fs::exists(bin + "/" + kModule)) {
      fs::copy_file(bin + "/" + kModule, root_ + "/game/" + kModule);
      fs::copy_file(bin + "/" + kModule, root_ + "/usr/lib/virelda-launcher/" + kModule);
    }
  }

  bool WindowFaceBuilt() const { return fs::exists(root_ + "/game/" + kModule); }

  // The launcher in `folder` (run there) with the loader's trace; `display` empty: no display.
  std::unique_ptr<Process> Start(const std::string& folder, const std::vector<std::string>& flags,
                                 const std::string& display, const std::string& trace) {
    std::vector<std::string> env = {"-u",
                                    "WAYLAND_DISPLAY",
                                    "-u",
                                    "DISPLAY",
                                    "LD_DEBUG=files",
                                    "LD_DEBUG_OUTPUT=" + trace,
                                    "XDG_RUNTIME_DIR=" + root_ + "/xdg",
                                    "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu"};
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    std::vector<std::string> argv = {root_ + "/" + folder + "/virelda-launcher"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("/app_name:FACES" + std::to_string(getpid()));
    argv.push_back("/start_page:file://" + root_ + "/page.html");
    return std::make_unique<Process>(env, argv, root_ + "/" + folder, root_ + "/" + trace_log_);
  }

  // The libraries the launcher process itself (not its children) mapped.
  static std::string Loaded(const std::string& trace, pid_t pid) {
    return ReadAll(trace + "." + std::to_string(pid));
  }

  test_support::TempDir temp_{"virelda-faces"};
  std::string root_;
  std::string trace_log_ = "launcher.log";
};

TEST_F(LauncherFaces, TerminalRunsMapNoQtLibrary) {
  if (!WindowFaceBuilt()) GTEST_SKIP() << "this build has no window face";
  VirtualDisplay display(root_);
  ASSERT_FALSE(display.name().empty()) << ReadAll(root_ + "/xvfb.log");
  struct Case {
    const char* name;
    const char* folder;
    std::vector<std::string> flags;
    bool withDisplay;
    const char* notice;  // on the output; empty: none expected
  };
  const Case cases[] = {
      {"--headless on a display", "game", {"--headless"}, true, ""},
      {"no display", "game", {}, false, "no display to open a window on"},
      {"no module beside the program", "alone", {}, true, "is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = root_ + "/trace/" + c.folder + std::to_string(&c - cases);
    auto launcher = Start(c.folder, c.flags, c.withDisplay ? display.name() : "", trace);
    const pid_t pid = launcher->pid();
    EXPECT_EQ(launcher->Wait(), 0);
    const std::string output = ReadAll(root_ + "/" + trace_log_);
    if (*c.notice) {
      EXPECT_NE(output.find(c.notice), std::string::npos) << output;
    }
    const std::string loaded = Loaded(trace, pid);
    ASSERT_NE(loaded.find("file=libcurl"), std::string::npos) << "no loader trace: " << loaded;
    EXPECT_EQ(loaded.find("libQt"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find(kModule), std::string::npos) << loaded;
  }
}

TEST_F(LauncherFaces, ADisplayOpensTheWindowThroughTheModule) {
  if (!WindowFaceBuilt()) GTEST_SKIP() << "this build has no window face";
  VirtualDisplay display(root_);
  ASSERT_FALSE(display.name().empty()) << ReadAll(root_ + "/xvfb.log");
  struct Case {
    const char* folder;
    std::string module;  // the path the program loads it from
  };
  const Case cases[] = {
      {"game", root_ + "/game/" + kModule},
      {"usr/bin", root_ + "/usr/bin/../lib/virelda-launcher/" + kModule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string trace = root_ + "/trace/window" + std::to_string(&c - cases);
    auto launcher = Start(c.folder, {}, display.name(), trace);
    const std::string window = test_support::WaitForText(
        [&] {
          const std::string out = root_ + "/xdotool.out";
          const std::string command = "DISPLAY=" + display.name() +
                                      " xdotool search --onlyvisible --pid " +
                                      std::to_string(launcher->pid()) +
                                      " --name '^Virelda Launcher$' >'" + out + "' 2>/dev/null";
          return std::system(command.c_str()) == 0 ? ReadAll(out) : std::string();
        },
        std::chrono::milliseconds(90000));
    EXPECT_FALSE(window.empty()) << ReadAll(root_ + "/" + trace_log_);
    const std::string loaded = Loaded(trace, launcher->pid());
    launcher->Stop();
    EXPECT_NE(loaded.find("file=" + c.module + " "), std::string::npos) << loaded;
    EXPECT_NE(loaded.find("file=libQt6WebEngineCore"), std::string::npos) << loaded;
  }
}

// A module left from another build of the launcher (its interface digest differs) is refused:
// the launcher says so and runs in the terminal instead of calling into it.
TEST_F(LauncherFaces, AModuleOfAnotherInterfaceIsRefused) {
  if (!WindowFaceBuilt()) GTEST_SKIP() << "this build has no window face";
  // The digest is the one 16-hex-digit text that both the program and the module hold.
  const std::string program = ReadAll(root_ + "/game/virelda-launcher");
  std::string module = ReadAll(root_ + "/game/" + kModule);
  const std::regex hex16(std::string("[0-9a-f]{16}") + '\0');
  std::string digest;
  for (auto it = std::sregex_iterator(module.begin(), module.end(), hex16);
       it != std::sregex_iterator(); ++it) {
    if (program.find(it->str()) != std::string::npos) {
      ASSERT_TRUE(digest.empty()) << "two candidates for the digest";
      digest = it->str();
    }
  }
  ASSERT_EQ(digest.size(), 17u);
  std::string other = digest;
  other[0] = other[0] == '0' ? '1' : '0';
  module.replace(module.find(digest), digest.size(), other);
  std::ofstream(root_ + "/game/" + kModule, std::ios::binary | std::ios::trunc) << module;

  VirtualDisplay display(root_);
  ASSERT_FALSE(display.name().empty()) << ReadAll(root_ + "/xvfb.log");
  auto launcher = Start("game", {}, display.name(), root_ + "/trace/other");
  EXPECT_EQ(launcher->Wait(), 0);
  const std::string output = ReadAll(root_ + "/" + trace_log_);
  EXPECT_NE(output.find("built for another version of the launcher"), std::string::npos) << output;
}

}  // namespace

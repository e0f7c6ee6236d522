// What the launcher program loads for each face. The program is copied into a game folder (with
// or without its window module beside it) and into an installed layout (bin/ and
// lib/virelda-launcher/), and started with the dynamic loader's trace
// (LD_DEBUG=files), which names every library the process maps, also those loaded at run time:
// a terminal run must map no Qt library, a window run maps the module and Qt through it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/apply_servers.h"
#include "tests/e2e/launcher_e2e_fixture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using launcher_e2e::ReadAll;

constexpr char kModule[] = "virelda-launcher-window.so";

// An X server of its own (Xvfb picks a free display number and tells it through -displayfd).
// -noreset: a server resets when its last client leaves, and a launcher started during that
// reset finds no display.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& folder)
      : log_(folder + "/xvfb.log"),
        server_({"/bin/sh", "-c",
                 "exec Xvfb -displayfd 1 -nolisten tcp -noreset -screen 0 1024x768x24"},
                log_) {
    display_ = test_support::WaitForText([&] {
      std::smatch m;
      const std::string out = ReadAll(log_);
      return std::regex_search(out, m, std::regex("(^|\n)([0-9]+)\n")) ? ":" + m[2].str()
                                                                       : std::string();
    });
  }
  const std::string& name() const { return display_; }
  std::string Log() const { return ReadAll(log_); }

 private:
  std::string log_;
  apply_e2e::Child server_;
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

  // The launcher in `folder`, run there through env(1) with the loader's trace written to
  // `trace`.<pid> for each process; `display` empty: no display at all.
  std::vector<std::string> Command(const std::string& folder, const std::vector<std::string>& flags,
                                   const std::string& display, const std::string& trace) {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-C",
                                     root_ + "/" + folder,
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "-u",
                                     "DISPLAY",
                                     "LD_DEBUG=files",
                                     "LD_DEBUG_OUTPUT=" + trace,
                                     "XDG_RUNTIME_DIR=" + root_ + "/xdg",
                                     "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu"};
    if (!display.empty()) argv.push_back("DISPLAY=" + display);
    argv.push_back(root_ + "/" + folder + "/virelda-launcher");
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("/app_name:" + app_);
    argv.push_back("/start_page:file://" + root_ + "/page.html");
    return argv;
  }

  // What the loader mapped, in every process the run started (`trace` as given to Command).
  static std::string Loaded(const std::string& trace) {
    std::string all;
    const fs::path prefix(trace);
    for (const auto& entry : fs::directory_iterator(prefix.parent_path()))
      if (entry.path().filename().string().rfind(prefix.filename().string() + ".", 0) == 0)
        all += ReadAll(entry.path().string());
    return all;
  }

  // A display of the test's own, started once per test.
  const VirtualDisplay& Display() {
    if (!display_) display_ = std::make_unique<VirtualDisplay>(root_);
    return *display_;
  }

  void TearDown() override { launcher_e2e::RemoveInstanceLock(app_); }

  const std::string app_ = "FACES" + std::to_string(getpid());
  test_support::TempDir temp_{"virelda-faces"};
  std::string root_;
  std::string output_ = "launcher.out";
  std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(LauncherFaces, TerminalRunsMapNoQtLibrary) {
  if (!WindowFaceBuilt()) GTEST_SKIP() << "this build has no window face";
  ASSERT_FALSE(Display().name().empty()) << Display().Log();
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
    const std::string trace = root_ + "/trace/terminal" + std::to_string(&c - cases);
    const std::string log = root_ + "/" + output_;
    EXPECT_EQ(apply_e2e::RunProgram(
                  Command(c.folder, c.flags, c.withDisplay ? Display().name() : "", trace), log),
              0)
        << ReadAll(log);
    const std::string output = ReadAll(log);
    if (*c.notice) {
      EXPECT_NE(output.find(c.notice), std::string::npos) << output;
    }
    const std::string loaded = Loaded(trace);
    ASSERT_NE(loaded.find("file=libcurl"), std::string::npos) << "no loader trace: " << loaded;
    EXPECT_EQ(loaded.find("libQt"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find(kModule), std::string::npos) << loaded;
  }
}

TEST_F(LauncherFaces, ADisplayOpensTheWindowThroughTheModule) {
  if (!WindowFaceBuilt()) GTEST_SKIP() << "this build has no window face";
  ASSERT_FALSE(Display().name().empty()) << Display().Log();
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
    const std::string log = root_ + "/" + output_;
    apply_e2e::Child launcher(Command(c.folder, {}, Display().name(), trace), log);
    // The test's display shows nothing but this launcher.
    const std::string window = test_support::WaitForText(
        [&] {
          const std::string out = root_ + "/xdotool.out";
          const std::string command = "DISPLAY=" + Display().name() +
                                      " xdotool search --onlyvisible --name '^Virelda Launcher$' "
                                      ">'" +
                                      out + "' 2>/dev/null";
          return std::system(command.c_str()) == 0 ? ReadAll(out) : std::string();
        },
        std::chrono::milliseconds(90000));
    EXPECT_FALSE(window.empty()) << ReadAll(log);
    launcher.Stop();
    const std::string loaded = Loaded(trace);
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

  ASSERT_FALSE(Display().name().empty()) << Display().Log();
  const std::string log = root_ + "/" + output_;
  EXPECT_EQ(
      apply_e2e::RunProgram(Command("game", {}, Display().name(), root_ + "/trace/other"), log), 0);
  const std::string output = ReadAll(log);
  EXPECT_NE(output.find("built for another version of the launcher"), std::string::npos) << output;
}

}  // namespace

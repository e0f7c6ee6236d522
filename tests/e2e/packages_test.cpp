// The Debian packages as an operator or a player gets them: `cpack -G DEB` over this build, each
// package unpacked into a clean folder with dpkg -x, and every program started from there.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `command` through the shell with its output in `log`; answers the exit status.
int RunShell(const std::string& command, const std::string& log) {
  const int status = std::system((command + " >'" + log + "' 2>&1 </dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DebianPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    tmp_ = temp_.path();
  }
  test_support::TempDir temp_{"virelda-packages"};  // removed after everything else
  std::string tmp_;
};

TEST_F(DebianPackages, EachUnpacksIntoACleanRootAndEveryProgramStartsFromThere) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The packages hold the optimised programs; an instrumented build packaged adds nothing.
  GTEST_SKIP() << "run on the optimised build";
#endif
  const std::string log = tmp_ + "/cpack.log";
  ASSERT_EQ(RunShell("cpack -G DEB --config '" + std::string(VIRELDA_BINARY_DIR) +
                         "/CPackConfig.cmake' -B '" + tmp_ + "/out'",
                     log),
            0)
      << ReadAll(log);

  struct Package {
    std::string name;
    std::vector<std::string> programs;
    std::vector<std::string> files;
    std::vector<std::string> depends;    // words the Depends field must hold
    std::vector<std::string> nodepends;  // words it must not hold
  };
  std::vector<Package> packages = {
      {"virelda-launcher",
       {"virelda-launcher"},
       {"usr/share/virelda-launcher/error_page.html"},
       {"libc6", "libcurl4", "libssl3"},
       // The terminal launcher for servers and CI: nothing graphical.
       {"libqt", "libx11", "libgl"}},
      {"virelda-server",
       {"virelda-patchd", "virelda-mkrelease", "virelda-pak", "virelda-stamp"},
       {"usr/lib/systemd/system/virelda-patchd.service",
        "usr/share/doc/virelda-server/operator-guide.md",
        "usr/share/doc/virelda-server/mirrors/nginx.conf",
        "usr/share/doc/virelda-server/mirrors/vsftpd.conf"},
       {"libc6", "adduser"},
       {"libqt"}},
  };
  if (fs::exists(std::string(VIRELDA_BIN_DIR) + "/virelda-launcher-window.so")) {
    packages.push_back({"virelda-launcher-window",
                        {},
                        {"usr/lib/virelda-launcher/virelda-launcher-window.so",
                         "usr/share/applications/virelda-launcher.desktop",
                         "usr/share/icons/hicolor/32x32/apps/virelda-launcher.png"},
                        {"libqt6webenginewidgets6", "virelda-launcher (= "},
                        {}});
  }
  std::map<std::string, std::string> debs;  // package name -> file
  for (const auto& entry : fs::directory_iterator(tmp_ + "/out")) {
    const std::string file = entry.path().filename().string();
    if (entry.path().extension() == ".deb")
      debs[file.substr(0, file.find('_'))] = entry.path().string();
  }
  ASSERT_EQ(debs.size(), packages.size()) << ReadAll(log);

  for (const Package& package : packages) {
    SCOPED_TRACE(package.name);
    ASSERT_EQ(debs.count(package.name), 1u);
    const std::string deb = debs[package.name];
    const std::string depends = tmp_ + "/" + package.name + ".depends";
    ASSERT_EQ(RunShell("dpkg-deb -f '" + deb + "' Depends", depends), 0) << ReadAll(depends);
    for (const std::string& word : package.depends)
      EXPECT_NE(ReadAll(depends).find(word), std::string::npos)
          << word << " in " << ReadAll(depends);
    for (const std::string& word : package.nodepends)
      EXPECT_EQ(ReadAll(depends).find(word), std::string::npos)
          << word << " in " << ReadAll(depends);

    // Each package unpacked alone: it holds what it must, and its programs start without
    // anything of the build folder or of the other package.
    const std::string root = tmp_ + "/root-" + package.name;
    const std::string unpack = root + ".log";
    ASSERT_EQ(RunShell("dpkg -x '" + deb + "' '" + root + "'", unpack), 0) << ReadAll(unpack);
    for (const std::string& file : package.files)
      EXPECT_TRUE(fs::is_regular_file(root + "/" + file)) << file;
    for (const std::string& program : package.programs) {
      const std::string path = root + "/usr/bin/" + program;
      ASSERT_TRUE(fs::is_regular_file(path)) << program;
      const std::string out = tmp_ + "/" + program + ".help";
      EXPECT_EQ(RunShell("env -i PATH=/usr/bin:/bin '" + path + "' --help", out), 0)
          << program << ": " << ReadAll(out);
      const std::string help = ReadAll(out);
      EXPECT_NE(help.find("sage: " + program), std::string::npos) << help;
    }
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/root-virelda-launcher/usr/bin/virelda-patchd"));
  EXPECT_FALSE(fs::exists(tmp_ + "/root-virelda-server/usr/bin/virelda-launcher"));

  // The unit starts the program where the package put it.
  const std::string unit =
      ReadAll(tmp_ + "/root-virelda-server/usr/lib/systemd/system/virelda-patchd.service");
  EXPECT_NE(unit.find("ExecStart=/usr/bin/virelda-patchd "), std::string::npos) << unit;
}

}  // namespace

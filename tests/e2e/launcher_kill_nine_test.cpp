// The headless launcher SIGKILLed at random moments, and right after it created a ".new" file
// (a replace under way), of a first install, an update, a recovery and a repacking of a real
// release (bench/soak_kill9.py, short form): after every kill no file is missing and every file
// under its own name is whole, the archive opens and holds only bytes of published versions, a
// stamp that moved is backed by its whole version, and the run that follows completes to the
// newest version with every file of its check list in place and no stray files.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/apply_servers.h"

namespace {

namespace fs = std::filesystem;

struct KindCounts {
  int kills = 0;
  int midRun = 0;
};

// The per-kind lines of the soak's table: "install  <kills> <mid-run> <after-exit> ...".
std::map<std::string, KindCounts> ParseTable(const std::string& report) {
  std::map<std::string, KindCounts> out;
  std::istringstream lines(report);
  std::string line;
  const std::regex row("^(install|update|check|repack) +([0-9]+) +([0-9]+) +([0-9]+) .*");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) out[m[1]] = {std::stoi(m[2]), std::stoi(m[3])};
  }
  return out;
}

TEST(KillNine, ShortSoak) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Every kill is followed by a whole launcher run and an archive check: an instrumented
  // launcher makes that several minutes. The instrumented builds run the engine-level crash
  // test (storage.CrashTest) and the launcher's own end-to-end tests instead.
  GTEST_SKIP() << "the soak runs on the optimised build";
#endif
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<const char*> kinds;
  } cases[] = {
      {"one connection", {"--kills", "24"}, {"install", "update", "check", "repack"}},
      // Kills while several files wait fetched ahead in their ".part" files.
      {"8 connections",
       {"--kills", "12", "--kinds", "install,update", "--connections", "8"},
       {"install", "update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log =
        (fs::temp_directory_path() / ("virelda-soak-" + std::to_string(getpid()) + ".log"))
            .string();
    const std::string seed = std::to_string(static_cast<unsigned>(time(nullptr)) % 1000000);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(VIRELDA_SOURCE_DIR) + "/bench/soak_kill9.py",
                                     "--bin",
                                     VIRELDA_BIN_DIR,
                                     "--files",
                                     "40",
                                     "--kib",
                                     "8",
                                     "--seed",
                                     seed,
                                     "--quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const int status = apply_e2e::RunProgram(argv, log);
    std::string report;
    {
      std::ifstream in(log);
      std::stringstream s;
      s << in.rdbuf();
      report = s.str();
    }
    std::remove(log.c_str());
    ASSERT_EQ(status, 0) << "seed " << seed << "\n" << report;
    EXPECT_NE(report.find("RESULT soak_kill9_failures 0 "), std::string::npos) << report;

    // The soak kills each kind until its share has landed while the launcher was at work,
    // whatever the speed of the machine: a soak whose kills all came after the launcher had
    // ended would prove nothing.
    const auto table = ParseTable(report);
    for (const char* kind : c.kinds) {
      ASSERT_TRUE(table.count(kind)) << kind << "\n" << report;
      EXPECT_GE(table.at(kind).midRun, 6) << kind << "\n" << report;
    }
  }
}

}  // namespace

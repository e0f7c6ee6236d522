// The headless launcher end to end: a release by virelda-mkrelease served by virelda-patchd, the
// start page and the mirror served by python3 -m http.server, the launcher program run in its
// game folder; what it prints and the exit status it ends with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/e2e/launcher_e2e_fixture.h"

namespace {

using namespace launcher_e2e;

TEST_F(HeadlessLauncher, FirstInstallThenAlreadyUpdated) {
  std::string out;
  ASSERT_EQ(Launch({}, out), 0) << out;
  EXPECT_NE(out.find("Update Complete"), std::string::npos) << out;
  EXPECT_FALSE(fs::is_empty(root_ + "/install/Resource"));
  EXPECT_EQ(Installed("x.dll"), "MZ library v1");
  EXPECT_TRUE(fs::exists(root_ + "/install/data.000"));
  EXPECT_TRUE(fs::is_directory(root_ + "/install/Resource"));
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 1);

  const std::string requestsBefore = ReadAll(root_ + "/http.log");
  ASSERT_EQ(Launch({}, out), 0) << out;
  EXPECT_NE(out.find("Already Updated"), std::string::npos) << out;
  EXPECT_EQ(out.find("Downloading"), std::string::npos) << out;
  EXPECT_EQ(ReadAll(root_ + "/http.log").find("/release/mirror/", requestsBefore.size()),
            std::string::npos);

  // A newer version: only what changed is fetched, the stamp advances.
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/x.dll", "MZ library v2"));
  Publish(2);
  patchd_.reset();  // the server reads its release when it starts
  fs::remove(root_ + "/patchd.ports");
  patchd_ = std::make_unique<apply_e2e::PatchServerProcess>(root_ + "/release", root_);
  WritePage(patchd_->port(), "");
  const std::string beforeV2 = ReadAll(root_ + "/http.log");
  ASSERT_EQ(Launch({}, out), 0) << out;
  EXPECT_NE(out.find("Update Complete"), std::string::npos) << out;
  const std::string fetched = ReadAll(root_ + "/http.log").substr(beforeV2.size());
  EXPECT_EQ(Count(fetched, "/release/mirror/"), 1u) << fetched;
  EXPECT_EQ(Count(fetched, "x.dll"), 1u) << fetched;
  EXPECT_EQ(Installed("x.dll"), "MZ library v2");
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 2);
}

TEST_F(HeadlessLauncher, ErrorsEndWithTheScannerCodeAndText) {
  std::string out;
  // The start page cannot be fetched.
  EXPECT_EQ(Launch({}, out, "http://127.0.0.1:1/page.html"), 10) << out;
  EXPECT_NE(out.find("Can't connect to index server(10)"), std::string::npos) << out;

  // The patch server is down.
  patchd_.reset();
  EXPECT_EQ(Launch({}, out), 1) << out;
  EXPECT_NE(out.find("Can't connect to update server.(1)"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root_ + "/install/data.00A"));
}

TEST_F(HeadlessLauncher, MissingMirrorFileFailsAndContinueResumesAtIt) {
  std::string hidden;
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/release/mirror")) {
    if (entry.is_regular_file() && entry.path().filename() == "x.dll")
      hidden = entry.path().string();
  }
  ASSERT_FALSE(hidden.empty());
  fs::rename(hidden, hidden + ".away");
  std::string out;
  EXPECT_EQ(Launch({}, out), 5) << out;
  EXPECT_NE(out.find("Download failed(5) - x.dll"), std::string::npos) << out;
  EXPECT_NE(out.find("[ Continue ]"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root_ + "/install/data.00A"));

  // CONTINUE asks for the failed entry again without a new query and without the entries
  // before it; the file is still missing, so the run fails the same way.
  const std::string before = ReadAll(root_ + "/http.log");
  EXPECT_EQ(Launch({"--action", "CONTINUE"}, out), 5) << out;
  const std::string requests = ReadAll(root_ + "/http.log").substr(before.size());
  EXPECT_EQ(Count(requests, "x.dll"), 2u) << requests;
  EXPECT_NE(out.find("action: CONTINUE"), std::string::npos) << out;

  fs::rename(hidden + ".away", hidden);
  EXPECT_EQ(Launch({}, out), 0) << out;
  EXPECT_EQ(Installed("x.dll"), "MZ library v1");
}

TEST_F(HeadlessLauncher, CheckRepairsADamagedInstallationAndRepackingKeepsItWhole) {
  std::string out;
  ASSERT_EQ(Launch({}, out), 0) << out;
  ASSERT_TRUE(platform::WriteFile(root_ + "/install/x.dll", "damaged"));
  ASSERT_EQ(Launch({"--action", "CHECK", "--yes"}, out), 0) << out;
  EXPECT_NE(out.find("Virelda: The recovery process"), std::string::npos) << out;
  EXPECT_EQ(Installed("x.dll"), "MZ library v1") << out;

  ASSERT_EQ(Launch({"--action", "REPACKING", "--yes", "--action", "CHECK"}, out), 0) << out;
  EXPECT_NE(out.find("Virelda: Optimizing the packing files"), std::string::npos) << out;
  ASSERT_EQ(Launch({"--action", "CHECK", "--yes"}, out), 0) << out;
  EXPECT_EQ(out.find("Downloading"), std::string::npos) << out;
  EXPECT_NE(out.find("Already Updated"), std::string::npos) << out;
}

TEST_F(HeadlessLauncher, SecondLauncherExitsAtOnce) {
  // Whoever holds the lock named after the application (here a process that only holds it), a
  // launcher for the same application ends at once without fetching its page.
  apply_e2e::Child holder(
      {"/usr/bin/python3", "-c",
       "import fcntl,sys,time\nf=open(sys.argv[1],'w')\nfcntl.flock(f,fcntl.LOCK_EX)\n"
       "print('held',flush=True)\ntime.sleep(30)",
       "/tmp/Global\\" + app_ + "_LAUNCHER.lock"},
      root_ + "/holder.log");
  ASSERT_FALSE(apply_e2e::WaitFor([&] { return holder.Output(); }).empty());
  const std::string requestsBefore = ReadAll(root_ + "/http.log");
  std::string out;
  EXPECT_EQ(Launch({}, out), 0) << out;
  EXPECT_EQ(ReadAll(root_ + "/http.log"), requestsBefore);
  EXPECT_FALSE(fs::exists(root_ + "/install/data.00A"));
  holder.Stop();
  fs::remove("/tmp/Global\\" + app_ + "_LAUNCHER.lock");
  EXPECT_EQ(Launch({}, out), 0) << out;  // free again
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 1);
}

TEST_F(HeadlessLauncher, LaunchStartsTheClientWhichSignals) {
  fs::copy_file(std::string(VIRELDA_BIN_DIR) + "/virelda-demo-client",
                root_ + "/install/demo-client");
  WritePage(patchd_->port(), "<!-- EXECUTE_FILENAME : demo-client -->");
  std::string out;
  ASSERT_EQ(Launch({"--action", "LAUNCH", "/logging.level:1"}, out), 0) << out;
  EXPECT_NE(out.find("Update Complete"), std::string::npos) << out;
  // The client got the handshake descriptor and signalled: the launch is logged as started.
  EXPECT_NE(ReadAll(root_ + "/install/launcher.log").find("set signal. launch successed."),
            std::string::npos)
      << ReadAll(root_ + "/install/launcher.log");
}

TEST(HeadlessLauncherProgram, UsageAndHelp) {
  const std::string exe = std::string(VIRELDA_BIN_DIR) + "/virelda-launcher";
  EXPECT_EQ(
      apply_e2e::RunProgram({exe, "--headless", "--bogus"}, "/tmp/virelda-launcher-usage.log"), 64);
  EXPECT_EQ(apply_e2e::RunProgram({exe, "--yes", "--no"}, "/tmp/virelda-launcher-usage.log"), 64);
  EXPECT_EQ(apply_e2e::RunProgram({exe, "--help"}, "/tmp/virelda-launcher-usage.log"), 0);
  EXPECT_NE(ReadAll("/tmp/virelda-launcher-usage.log").find("Exit status"), std::string::npos);
  fs::remove("/tmp/virelda-launcher-usage.log");
}

}  // namespace

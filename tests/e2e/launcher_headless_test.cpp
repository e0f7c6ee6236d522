// The headless launcher end to end: a release by virelda-mkrelease served by virelda-patchd, the
// start page and the mirror served by python3 -m http.server, the launcher program run in its
// game folder; what it prints and the exit status it ends with.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/browser_host.h"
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
  EXPECT_NE(out.find("[Continue]"), std::string::npos) << out;  // the link as a browser shows it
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

// A Windows client is started through Wine and the bridge beside the launcher; without Wine the
// player reads what is needed and the launcher ends with 1.
TEST_F(HeadlessLauncher, LaunchStartsAWindowsClientThroughWine) {
  const std::string client = std::string(VIRELDA_BIN_DIR) + "/windows/virelda-demo-client.exe";
  if (!fs::exists(client)) GTEST_SKIP() << "the Windows demo client was not built (no mingw-w64)";
  if (!fs::exists("/usr/lib/wine/wine64") && !fs::exists("/usr/bin/wine"))
    GTEST_SKIP() << "no Wine (scripts/setup.sh installs it)";
  fs::copy_file(client, root_ + "/install/demo-client.exe");
  // The game folder holds the launcher, and so the bridge beside it.
  fs::copy_file(std::string(VIRELDA_BIN_DIR) + "/virelda-wine-bridge.exe",
                root_ + "/install/virelda-wine-bridge.exe");
  WritePage(patchd_->port(),
            "<!-- EXECUTE_FILENAME : demo-client.exe -->\n"
            "<!-- LAUNCH_ARGUMENT : --record=client.txt -->");
  std::string out;
  ASSERT_EQ(Launch({"--action", "LAUNCH", "/logging.level:1"}, out), 0) << out;
  const std::string log = ReadAll(root_ + "/install/launcher.log");
  EXPECT_NE(log.find("action: start game. through wine: "), std::string::npos) << log;
  EXPECT_NE(log.find("set signal. launch successed."), std::string::npos) << log;
  EXPECT_NE(ReadAll(root_ + "/install/client.txt").find("arg:demo-client.exe"), std::string::npos);

  ASSERT_EQ(Launch({"--action", "LAUNCH", "/game.wine:no-such-wine"}, out), 1) << out;
  EXPECT_NE(out.find("Starting it needs Wine, which was not found."), std::string::npos) << out;
  EXPECT_EQ(out.find("Exec format error"), std::string::npos) << out;
}

// Both faces bound a page the same way: a page over the bound fails with an error that says it
// is too large (its directives, which would have kept the update from starting, are not read as
// absent); a 0 byte in a page is left out and the directives after it count.
TEST_F(HeadlessLauncher, PageOverTheBoundFailsAndAZeroByteEndsOnlyItself) {
  const std::string directives =
      "<!-- UPDATE_SERVER : 127.0.0.1 -->\n<!-- UPDATE_PORT : " + std::to_string(patchd_->port()) +
      " -->\n";
  std::string large = "<html><!-- DISABLE_UPDATE : 1 -->" + directives;
  while (large.size() <= app::kMaxPageBytes) large += "<p>filler filler filler filler</p>\n";
  const struct {
    const char* page;
    std::string bytes;
    int status;
    const char* says;
  } cases[] = {
      {"large.html", large + "</html>", 10,
       "Can't connect to index server(10) - the page is too large"},
      {"zero.html",
       std::string("<html>\0", 7) + directives +
           "<span id=MESSAGE></span><span id=ERROR_MESSAGE></span></html>",
       0, "Update Complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_TRUE(platform::WriteFile(root_ + "/web/" + c.page, c.bytes));
    std::string out;
    EXPECT_EQ(
        Launch({}, out, "http://127.0.0.1:" + std::to_string(mirror_->port()) + "/web/" + c.page),
        c.status)
        << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("update server"), std::string::npos) << out;
  }
}

// A peer on 127.0.0.1 that never answers a page request: it either accepts the connection and
// says nothing ("reply"), or has its one-place queue filled so that a connect waits ("connect").
constexpr const char* kSilentPeer = R"(import socket, sys, time
mode = sys.argv[1]
s = socket.socket()
s.bind(('127.0.0.1', 0))
port = s.getsockname()[1]
s.listen(0 if mode == 'connect' else 8)
held = []
if mode == 'connect':
    c = socket.create_connection(('127.0.0.1', port))
    held.append(c)
print('port', port, flush=True)
if mode == 'reply':
    conn, _ = s.accept()
    print('accepted', flush=True)
time.sleep(120)
)";

// Whether a connection from this machine to 127.0.0.1:port is waiting for its SYN's answer.
bool ConnectWaiting(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == wanted && state == "02") return true;
  }
  return false;
}

// A Ctrl-C while the terminal face fetches its start page ends the launcher at once, whether the
// page's server has taken the connection and is silent or the connect itself is still waiting
// (the fetch alone would wait 20 s and 10 s).
TEST_F(HeadlessLauncher, InterruptWhileThePageIsFetchedEndsTheRun) {
  for (const std::string mode : {"reply", "connect"}) {
    SCOPED_TRACE(mode);
    apply_e2e::Child peer({"/usr/bin/python3", "-u", "-c", kSilentPeer, mode},
                          root_ + "/peer-" + mode + ".log");
    std::string port;
    ASSERT_FALSE(apply_e2e::WaitFor([&] {
                   const std::string out = peer.Output();
                   const size_t at = out.find("port ");
                   if (at == std::string::npos || out.find('\n', at) == std::string::npos)
                     return std::string();
                   port = out.substr(at + 5, out.find('\n', at) - at - 5);
                   return port;
                 }).empty())
        << peer.Output();

    const std::string log = root_ + "/interrupted-" + mode + ".log";
    std::vector<std::string> argv = {root_ + "/install/virelda-launcher", "--headless",
                                     "/app_name:" + app_,
                                     "/start_page:http://127.0.0.1:" + port + "/page.html"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (chdir((root_ + "/install").c_str()) != 0 || fd < 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    const bool fetching =
        mode == "reply"
            ? !apply_e2e::WaitFor([&] {
                 return peer.Output().find("accepted") != std::string::npos ? std::string("yes")
                                                                            : std::string();
               }).empty()
            : !apply_e2e::WaitFor([&] {
                 return ConnectWaiting(std::stoi(port)) ? std::string("yes") : std::string();
               }).empty();
    EXPECT_TRUE(fetching) << ReadAll(log);

    kill(pid, SIGINT);
    const auto interrupted = std::chrono::steady_clock::now();
    int status = 0;
    bool ended = false;
    // Well inside the 10 s the fetch would still wait by itself, even on a loaded machine.
    while (!ended && std::chrono::steady_clock::now() - interrupted < std::chrono::seconds(6)) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << ReadAll(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadAll(log);
    EXPECT_EQ(ReadAll(log).find("index server"), std::string::npos) << ReadAll(log);
  }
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

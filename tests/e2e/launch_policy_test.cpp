// What the start page may have the real launcher start. A page served without https can name any
// program (EXECUTE_FILENAME, CHECK_PID, MANUAL_UPDATE); with `update.public_key` only a loose file
// of the game folder that the installed signed release lists may start.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "patch/release_manifest.h"
#include "tests/e2e/launcher_e2e_fixture.h"

namespace {

using namespace launcher_e2e;

constexpr const char* kClient = "Client.exe";

class LaunchPolicy : public HeadlessLauncher {
 protected:
  void SetUp() override {
    HeadlessLauncher::SetUp();
    if (HasFatalFailure()) return;
    const std::string key = root_ + "/release-key.pem";
    ASSERT_EQ(apply_e2e::RunProgram(
                  {std::string(VIRELDA_BIN_DIR) + "/virelda-mkrelease", "--gen-key", key},
                  root_ + "/mkrelease.log"),
              0)
        << ReadAll(root_ + "/mkrelease.log");
    std::vector<patch::PublicKey> keys;
    std::string error;
    ASSERT_TRUE(patch::ParsePublicKeys(ReadAll(key + ".pub"), keys, error)) << error;
    ASSERT_EQ(keys.size(), 1u);
    static const char kHex[] = "0123456789abcdef";
    for (const uint8_t b : keys[0]) {
      keyHex_ += kHex[b >> 4];
      keyHex_ += kHex[b & 15];
    }
    // Version 2 adds the client; the running copy is executable, and an update keeps that.
    const std::string client = std::string(VIRELDA_BIN_DIR) + "/virelda-demo-client";
    fs::copy_file(client, root_ + "/build/main/" + kClient);
    fs::copy_file(client, root_ + "/install/" + kClient);
    Publish(2, "", "main", {"--sign-key", key});
    ASSERT_EQ(apply_e2e::RunProgram({std::string(VIRELDA_BIN_DIR) + "/virelda-mkrelease", "--app",
                                     app_, "--resign", "--sign-key", key, root_ + "/release"},
                                    root_ + "/mkrelease.log"),
              0)
        << ReadAll(root_ + "/mkrelease.log");
    RestartPatchServer();
    // A program of the attacker's: it leaves the marker when it runs.
    marker_ = root_ + "/marker";
    ASSERT_TRUE(platform::WriteFile(root_ + "/evil.sh", "#!/bin/sh\ntouch '" + marker_ + "'\n"));
    ASSERT_EQ(chmod((root_ + "/evil.sh").c_str(), 0755), 0);
  }

  std::string KeyArgument() const { return "/update.public_key:" + keyHex_; }

  std::string keyHex_;
  std::string marker_;
};

TEST_F(LaunchPolicy, WithAKeyOnlyProgramsOfTheSignedReleaseStart) {
  std::string out;
  // The signed update installs version 2 with the client.
  ASSERT_EQ(Launch({KeyArgument()}, out), 0) << out;
  ASSERT_EQ(Stamp(root_ + "/install/data.00A"), 2) << out;
  fs::copy_file(root_ + "/evil.sh", root_ + "/install/evil.sh");  // present, but not released

  const std::string shell =
      "<!-- EXECUTE_FILENAME : /bin/sh -->\n<!-- LAUNCH_ARGUMENT : -c \"touch '" + marker_ +
      "'\" -->\n";
  const struct {
    const char* name;
    std::string page;  // directives added to the start page
    bool withKey;
    bool launchAction;    // LAUNCH once the update pass ended
    std::string refusal;  // the message box shown; empty: nothing is refused
    bool markerCreated;
  } cases[] = {
      {"shell with -c", shell, true, true, "names the program \"/bin/sh\", which is not a file",
       false},
      {"absolute path", "<!-- EXECUTE_FILENAME : " + root_ + "/evil.sh -->", true, true,
       "which is not a file of the game folder", false},
      {"name above the game folder", "<!-- EXECUTE_FILENAME : ../evil.sh -->", true, true,
       "which is not a file of the game folder", false},
      {"file of the folder the release does not list", "<!-- EXECUTE_FILENAME : evil.sh -->", true,
       true, "\"evil.sh\", which the signed release does not list", false},
      {"pid gate target",
       "<!-- EXECUTE_FILENAME : Client.exe -->\n<!-- CHECK_PID : 7 , " + root_ + "/evil.sh -->",
       true, true, "which is not a file of the game folder", false},
      {"manual update target", "<!-- MANUAL_UPDATE : 0-99|" + root_ + "/evil.sh -->", true, false,
       "which is not a file of the game folder", false},
      {"listed client", "<!-- EXECUTE_FILENAME : Client.exe -->", true, true, "", false},
      {"no key: the page decides", shell, false, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker_);
    fs::remove(root_ + "/install/launcher.log");
    RestartPatchServer(c.page);
    std::vector<std::string> args = {"/logging.level:1"};
    if (c.withKey) args.push_back(KeyArgument());
    if (c.launchAction) args.insert(args.begin(), {"--action", "LAUNCH"});
    Launch(args, out);
    const std::string log = ReadAll(root_ + "/install/launcher.log");
    if (c.refusal.empty()) {
      EXPECT_EQ(out.find("refused"), std::string::npos) << out;
      EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    } else {
      EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
      EXPECT_NE(log.find("refused: The start page names the program"), std::string::npos) << log;
      EXPECT_EQ(out.find("open: "), std::string::npos) << out;
      EXPECT_EQ(log.find("action: start game. cmd:"), std::string::npos) << log;
    }
    EXPECT_EQ(fs::exists(marker_), c.markerCreated);
    if (std::string(c.name) == "listed client") {
      EXPECT_NE(log.find("set signal. launch successed."), std::string::npos) << log;
    }
  }

  // An installation whose signed release was never kept starts nothing the page names.
  fs::remove(root_ + "/install/" + app_ + std::string(patch::kKeptManifestSuffix));
  RestartPatchServer("<!-- EXECUTE_FILENAME : Client.exe -->");
  Launch({"--action", "LAUNCH", KeyArgument()}, out);
  EXPECT_NE(out.find("no signed release is installed yet; update the game first."),
            std::string::npos)
      << out;
  EXPECT_EQ(ReadAll(root_ + "/install/launcher.log").find("launch successed"), std::string::npos);
}

}  // namespace

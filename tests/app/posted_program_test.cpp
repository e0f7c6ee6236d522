// A posted form names the client as well (exe_name); with `update.public_key` it is held to the
// same rule as the page's EXECUTE_FILENAME. The window face is the only one that posts forms, so
// the controller takes the form here as the window hands it over, and starts real processes.
#include <algorithm>
#include <filesystem>

#include "patch/release_manifest.h"
#include "tests/app/controller_fixture.h"

namespace app_test {
namespace {

TEST_F(ControllerTest, PostedClientNameIsHeldToTheSignedRelease) {
  patch::PublicKey key{};
  key.fill(7);
  const struct {
    const char* name;
    std::string keys;
    bool runs;
  } cases[] = {
      {"with a key and no signed release installed", patch::EncodePublicKey(key), false},
      {"without a key", "", true},
  };
  const std::string marker = dir_.path() + "/marker";
  // A program outside the game folder that leaves a mark, as the form names it. On Windows the
  // demo client, which answers the launcher's handshake (a program that does not would hold the
  // launcher for the whole wait).
#ifdef _WIN32
  std::string markerPath = marker;
  std::replace(markerPath.begin(), markerPath.end(), '/', '\\');
  const std::string program =
      std::filesystem::absolute(std::string(VIRELDA_BIN_DIR) + "/virelda-demo-client.exe")
          .make_preferred()
          .string();
  std::string posted = "exe_name=";
  for (const unsigned char c : program) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    posted += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  const std::string argument = "\"--record=" + markerPath + "\"";
#else
  const std::string program = "/bin/sh";
  const std::string posted = "exe_name=%2Fbin%2Fsh";
  const std::string argument = "-c \"touch '" + marker + "'\"";
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(marker);
    if (c.keys.empty()) {
      settings_.Remove("update.public_key");
    } else {
      settings_.SetString("update.public_key", c.keys);
    }
    controller_.reset();
    Make();
    Bind("<!-- UPDATE_SERVER : --><!-- LAUNCH_ARGUMENT : " + argument + " -->");
    controller_->OnBeforeNavigate("http://page/", posted);
    ASSERT_EQ(controller_->Fields().executeFileName, program);
    const size_t boxesBefore = boxes_.Shown().size();
    controller_->OnBeforeNavigate("action://LAUNCH/", "");
    EXPECT_EQ(std::filesystem::exists(marker), c.runs);
    const auto shown = boxes_.Shown();
    if (c.runs) {
      EXPECT_EQ(shown.size(), boxesBefore) << shown.back().text;
    } else {
      ASSERT_EQ(shown.size(), boxesBefore + 1);
      EXPECT_NE(shown.back().text.find("\"" + program + "\", which is not a file of the game folder"),
                std::string::npos)
          << shown.back().text;
      EXPECT_NE(log_.Dump().find("refused: The start page names the program \"" + program + "\""),
                std::string::npos)
          << log_.Dump();
    }
  }
}

}  // namespace
}  // namespace app_test

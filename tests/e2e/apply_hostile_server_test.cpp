// A hostile patch server (a scripted peer: the reference server never sends such lines) names
// files that would leave the game folder, and a block that announces 4 GiB. The files are served
// by a real python http.server mirror and go through the update scanner's download run into the
// download handler, which refuses each of them without writing anything anywhere.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apply/update_applier.h"
#include "apply/game_path.h"
#include "app/engine_wiring.h"
#include "apply/archive_slot.h"
#include "apply/version_stamps.h"
#include "platform/env.h"
#include "patch/checksum.h"
#include "patch/update_scanner.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "storage/packed_archive.h"
#include "tests/e2e/apply_servers.h"
#include "tests/support/recording_log.h"
#include "tests/support/process_guards.h"
#include "tests/support/temp_folder.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/system_network.h"

using namespace apply;
using namespace config;
using namespace patch;

namespace {

namespace fs = std::filesystem;

std::string JsonText(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c > 126) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A reply field survives the reply's two splits only with every backslash written four times
// and every colon behind two backslashes.
std::string ReplyField(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == ':') {
      out += "\\\\:";
    } else {
      out += c;
    }
  }
  return out;
}

struct HostileCase {
  std::string name;     // as the server sends it
  std::string payload;  // the downloaded bytes
  int32_t size;         // announced installed size
  std::string checksum;
  int32_t error;        // the scanner's error afterwards
  std::string logLine;  // the handler's reason; empty: the refusal of the name
};

class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    unique_ = fs::path(root_).filename().string();
    fs::create_directories(root_ + "/install/game");
    fs::create_directories(root_ + "/mirror");
    workingDir_.emplace(root_ + "/install");
    scanner_.SetLoggingHandler(&log_);
    scanner_.SetDownloadHandler(&handler_);
    handler_.log = &scanner_;
    handler_.tell = app::TellPlayerIn(boxes_);
    handler_.launcherFileName = "virelda-launcher";
    SetGamePath("./game/");
    handler_.Init();
  }
  void TearDown() override {
    scanner_.Cancel();
    DestroySharedArchive();
    patchd_.reset();
    mirror_.reset();
    SetGamePath("./");
    workingDir_.reset();
  }

  // Places the payload wherever the mirror could look for it: the request path is
  // "/1/" + name, and a client or server may fold its dot segments and doubled slashes.
  void Publish(const HostileCase& c) {
    std::vector<std::string> places;
    for (const std::string& full : {"1/" + c.name}) {
      std::vector<std::string> parts;
      size_t start = 0;
      while (start <= full.size()) {
        size_t end = full.find('/', start);
        if (end == std::string::npos) end = full.size();
        const std::string part = full.substr(start, end - start);
        if (part == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
          parts.push_back(part);
        }
        start = end + 1;
      }
      std::string folded;
      for (const std::string& p : parts) folded += (folded.empty() ? "" : "/") + p;
      places.push_back(folded);
      places.push_back("1/" + fs::path(folded).filename().string());
    }
    for (const std::string& place : places) {
      const fs::path path = fs::path(root_ + "/mirror") / place;
      fs::create_directories(path.parent_path());
      ASSERT_TRUE(platform::WriteFile(path.string(), c.payload));
    }
  }

  test_support::TempDir temp_{"virelda-apply-hostile"};  // removed after everything else
  std::string root_, unique_;
  platform::ScriptedMessageBoxHost boxes_;
  std::optional<test_support::ScopedWorkingDir> workingDir_;
  test_support::RecordingLog log_;
  UpdateScanner scanner_{platform::Env::Default(), test_support::SystemNetwork()};
  UpdateApplier handler_{platform::Env::Default()};
  std::unique_ptr<apply_e2e::HttpMirror> mirror_;
  std::unique_ptr<apply_e2e::Child> patchd_;
};

TEST_F(HostileServer, RefusesNamesOutsideTheGameFolderAndAbsurdBlocks) {
  const std::string content = "harmless looking content";
  std::string scrambled = content;
  storage::ScrambleContent(reinterpret_cast<uint8_t*>(scrambled.data()), scrambled.size());
  const std::string block = storage::CompressBlock(content);
  const std::string blockSum = MakeChecksum(scrambled.data(), scrambled.size());
  std::string huge = block;  // the same block announcing 4 GiB - 1 bytes
  std::memset(huge.data() + 5, 0xFF, 4);
  const int32_t n = static_cast<int32_t>(content.size());
  const std::string u = unique_;

  const std::vector<HostileCase> cases = {
      {"../" + u + "-x.dll", "MZ payload", 10, "00000000", 5, ""},
      {"/tmp/" + u + "-abs.dll", "MZ payload", 10, "00000000", 5, ""},
      {"a/../../" + u + "-b.txt", block, n, blockSum, 5, ""},
      {"..\\" + u + "-x.dll", "MZ payload", 10, "00000000", 5, ""},
      {"../../" + u + "-evil.mp3", block, n, blockSum, 5, ""},
      {u + "-big.txt", huge, n, blockSum, 7, u + "-big.txt file uncompress failed."},
  };

  mirror_ = std::make_unique<apply_e2e::HttpMirror>(root_ + "/mirror", root_ + "/http.log");
  ASSERT_GT(mirror_->port(), 0);
  const std::string serverList =
      "SERVER_LIST : 'http'127.0.0.1\\\\:" + std::to_string(mirror_->port()) + "\n";
  std::string json = "[";
  for (const HostileCase& c : cases) {
    Publish(c);
    const std::string line = ReplyField(c.name) + ":1:" + std::to_string(c.size) + ":" +
                             c.checksum + ":" + std::to_string(c.payload.size()) + ":" +
                             MakeChecksum(c.payload.data(), c.payload.size()) + ":/1/\n";
    json += std::string(json.size() > 1 ? "," : "") +
            "{\"tools\":\"\\n\\n\",\"local\":\"\\n\\n\",\"main\":" +
            JsonText(serverList + line + "\n") + "}";
  }
  json += "]";
  ASSERT_TRUE(platform::WriteFile(root_ + "/cases.json", json));
  patchd_ = std::make_unique<apply_e2e::Child>(
      std::vector<std::string>{
          "/usr/bin/python3",
          std::string(VIRELDA_SOURCE_DIR) + "/tests/e2e/apply_scripted_patch_server.py",
          root_ + "/cases.json", root_ + "/patchd.port"},
      root_ + "/patchd.log");
  const std::string port = apply_e2e::WaitFor([&] {
    std::string text;
    return platform::ReadFile(root_ + "/patchd.port", text) ? text : std::string();
  });
  ASSERT_FALSE(port.empty()) << patchd_->Output();

  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    scanner_.StartQueryPatchInfo({"VIRELDA", "127.0.0.1", "virelda-launcher", std::stoi(port)});
    ASSERT_EQ(scanner_test::WaitUntilIdle(scanner_, 15000), UpdateScanner::STATE_QUERY_DONE)
        << log_.Dump();
    ASSERT_EQ(scanner_.GetFileCount(), 1) << log_.Dump();
    scanner_.StartDownload();
    ASSERT_EQ(scanner_test::WaitUntilIdle(scanner_, 15000), UpdateScanner::STATE_ERROR)
        << log_.Dump();
    EXPECT_EQ(scanner_.GetProgress().error, c.error) << log_.Dump();
    const std::string reason =
        c.logLine.empty() ? c.name + " unsafe file name refused." : c.logLine;
    EXPECT_NE(log_.Dump().find("3 " + reason), std::string::npos) << log_.Dump();
    EXPECT_NE(log_.Dump().find("file apply failed."), std::string::npos) << log_.Dump();
  }

  // Nothing was written: not in the installation, not beside it, not in /tmp.
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/install")) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
  for (const std::string& folder : {root_, std::string("/tmp")}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().rfind(u + "-", 0), std::string::npos)
          << entry.path();
    }
  }
  EXPECT_EQ(SharedArchive()->EntryCount(), 0u);
  EXPECT_TRUE(boxes_.Shown().empty());
}

}  // namespace

// The download run's tests against a real HTTP mirror (python http.server on 127.0.0.1): test
// bytes, their checksum, and a fixture holding the mirror, a scanner, its log and a recording
// download handler.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "patch/checksum.h"
#include "patch/update_scanner.h"
#include "platform/fault_env.h"
#include "tests/e2e/scanner_http_mirror.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/system_network.h"

namespace scanner_test {

// The checksum the patch server lists for these bytes.
inline std::string Sum(const std::string& bytes) {
  return patch::MakeChecksum(bytes.data(), bytes.size());
}

// Reproducible test bytes, different for each seed.
inline std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Puts `bytes` on `mirror` under patch/<version>/<name> and answers the entry the patch server
// lists for them: application DEMO, the real sizes and checksums.
inline patch::PatchFileEntry ListedOn(HttpMirror& mirror, const std::string& name, int32_t version,
                                      const std::string& bytes) {
  mirror.Put("patch/" + std::to_string(version) + "/" + name, bytes);
  patch::PatchFileEntry e;
  e.appName = "DEMO";
  e.fileName = e.targetName = name;
  e.version = version;
  e.size = int32_t(bytes.size());
  e.checksum = Sum(bytes);
  e.downloadSize = int32_t(bytes.size());
  e.downloadChecksum = Sum(bytes);
  e.urlPath = "/" + std::to_string(version) + "/";
  return e;
}

class ScannerMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_GT(mirror.port(), 0);
    // Downloads wait in the working folder, the game folder: one of the test's own.
    std::filesystem::create_directories(gameFolder());
    workingDir.emplace(gameFolder());
    scanner.SetLoggingHandler(&log);
    scanner.SetDownloadHandler(&handler);
    scanner.SetLauncherFileName("Patcher.exe");
    scanner.BuildLauncherToolsName();
  }

  patch::PatchFileEntry Listed(const std::string& name, int32_t version, const std::string& bytes) {
    return ListedOn(mirror, name, version, bytes);
  }

  // The target names the handler was handed, in order.
  std::vector<std::string> AppliedNames() {
    std::lock_guard<std::mutex> lock(handler.mutex);
    std::vector<std::string> names;
    for (const auto& a : handler.applied) names.push_back(a.targetName);
    return names;
  }

  std::string gameFolder() const { return dir.path() + "/game"; }

  TempDir dir;
  HttpMirror mirror{dir.path()};
  RecordingLog log;
  RecordingHandler handler;
  platform::FaultEnv env;
  patch::UpdateScanner scanner{env, test_support::SystemNetwork()};
  std::optional<ScopedWorkingDir> workingDir;  // last: left first, before the folder goes
};

}  // namespace scanner_test

// A launcher-side UpdateScanner against virelda-patchd and real mirrors, over releases built
// with virelda-mkrelease.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "patch/checksum.h"
#include "patch/update_scanner.h"
#include "server_e2e_support.h"
#include "system_mirrors.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"
#include "tests/support/process_guards.h"
#include "tests/support/wait.h"
#include "tests/support/system_network.h"

using namespace patch;

using server_e2e::FtpMirror;
using server_e2e::HttpMirror;
using server_e2e::Patchd;
using server_e2e::RunMkRelease;
using server_e2e::TempDir;
using server_e2e::WriteFile;

namespace {

// The name must be longer than four characters, so "keep.dll" is native but ".dll" alone is not.
bool IsNative(const std::string& name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".dll";
}

// The name the release publishes a build file under (scrambled unless native or in a folder).
std::string Published(const std::string& name) {
  // "keep.dll" and "data/b.bin" come back unchanged, while "a.txt" is passed through EncodeName.
  if (IsNative(name) || name.find('/') != std::string::npos) return name;
  return storage::EncodeName(name);
}

// Checksum of the installed form: raw for native files, the scrambled form for the others.
std::string InstalledChecksum(const std::string& name, std::string content) {
  // `content` is taken by value, so the in-place scrambling changes only this copy and never the
  // caller's build.
  if (!IsNative(name))
    storage::ScrambleContent(reinterpret_cast<uint8_t*>(content.data()), content.size());
  return MakeChecksum(content.data(), content.size());
}

using Build = std::map<std::string, std::string>;  // plain name -> content

// Stands in for the launcher's download handler: verifies what the download run hands over
// against the build it came from, and records every check.
class VerifyingHandler : public UpdateScanner::DownloadHandler {
 public:
  // Keyed by the published name, because that is the `target` the scanner passes to ApplyFile.
  explicit VerifyingHandler(const Build& build) {
    for (const auto& [name, content] : build) byPublished_[Published(name)] = {name, content};
  }
  void Init() override {}
  void OnFileBegin(const std::string&) override {}
  void OnProgress(int32_t) override {}
  // Non-native data arrives as a compressed block and is unpacked to the announced size; native
  // data is compared as it arrives. The content, the checksum of the installed form and the
  // announced size must all match. The return codes tell the failure apart: 5 unknown target, 7 no
  // block, 6 differs, 0 applied.
  int32_t ApplyFile(const std::string& target, int32_t, const uint8_t* data, size_t size,
                    const std::string& checksum, int32_t announced, int32_t, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byPublished_.find(target);
    // The comma expression records the problem and then returns 5.
    if (it == byPublished_.end()) return problems_.push_back("unknown " + target), 5;
    const auto& [name, content] = it->second;
    std::string installed(reinterpret_cast<const char*>(data), size);
    // On success, `installed` is overwritten with the unpacked bytes that the next comparison
    // uses.
    if (!IsNative(name) &&
        !storage::DecompressBlockTo(data, size, installed, static_cast<size_t>(announced)))
      return problems_.push_back("no block: " + name), 7;
    if (installed != content || InstalledChecksum(name, installed) != checksum ||
        static_cast<int32_t>(content.size()) != announced)
      return problems_.push_back("differs: " + name), 6;
    applied_.insert(name);
    return 0;
  }
  // A download that went to a file is read back and goes through the same checks as data held in
  // memory.
  int32_t ApplyDownloadedFile(const std::string& target, int32_t version, const std::string& path,
                              uint64_t, const std::string& checksum, int32_t announced,
                              int32_t local, bool recovery) override {
    const std::string data = server_e2e::ReadFile(path);
    return ApplyFile(target, version, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                     checksum, announced, local, recovery);
  }
  void Finish(bool completed) override { finished_ = completed; }
  // Records each check and always answers "ok"; the test then compares the recorded set with the
  // one it expects.
  bool CheckFile(const std::string& name, const std::string& checksum, int32_t size, bool,
                 std::string& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    checked_.insert({name, checksum, size});
    result = "ok";
    return true;
  }
  bool FinishRepacking(bool) override { return true; }

  // Each getter copies its record under the lock, so it can be read while a run is still calling
  // the handler.
  std::set<std::string> applied() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return applied_;
  }
  std::vector<std::string> problems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
  }
  std::set<std::tuple<std::string, std::string, int32_t>> checked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checked_;
  }
  bool finished() const { return finished_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> byPublished_;
  std::set<std::string> applied_;
  std::vector<std::string> problems_;
  std::set<std::tuple<std::string, std::string, int32_t>> checked_;
  // Atomic, so finished() reads it without taking mutex_.
  std::atomic<bool> finished_{false};
};

// After 60 s the test records a failure and cancels the run instead of waiting any longer.
void WaitWhileBusy(UpdateScanner& scanner) {
  if (scanner.WaitForRunEnd(std::chrono::milliseconds(60000))) return;
  ADD_FAILURE() << "scanner still busy";
  scanner.Cancel();
}

// Only the main version varies in these tests; the launcher and local versions are set to 0.
void Install(int32_t main) {
  InstalledMainVersion = main;
  InstalledLauncherVersion = 0;
  InstalledLocalVersion = 0;
}

// The build folder is removed before it is written, so files dropped from a build (c.dds in v2) do
// not linger when a version is published again. The release path must come after the extra
// arguments.
void Publish(const TempDir& tmp, const std::string& release, int version, const Build& build,
             std::vector<std::string> extra = {}) {
  const std::string dir = tmp / ("build" + std::to_string(version));
  std::filesystem::remove_all(dir);
  for (const auto& [name, content] : build) WriteFile(dir + "/" + name, content);
  std::vector<std::string> args = {"--app",   "DEMO", "--version", std::to_string(version),
                                   "--build", dir};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(release);
  ASSERT_EQ(RunMkRelease(tmp, args), 0) << server_e2e::ReadFile(tmp / "mkrelease.log");
}

}  // namespace

// v2 changes a.txt, removes c.dds and adds d.txt; v3 changes data/b.bin.
TEST(ServerScanner, EachOlderVersionReceivesExactlyWhatChangedSinceAndItsCheckList) {
  TempDir tmp;
  const std::string release = tmp / "release";
  const Build v1 = {{"a.txt", "one"},
                    {"data/b.bin", std::string(700, 'b')},
                    {"c.dds", "texture"},
                    {"keep.dll", "library"}};
  Build v2 = v1;
  v2["a.txt"] = "two";
  v2.erase("c.dds");
  v2["d.txt"] = "new in two";
  Build v3 = v2;
  v3["data/b.bin"] = std::string(700, 'c');
  Publish(tmp, release, 1, v1, {"--mirror", "'http'mirror1/patch"});
  Publish(tmp, release, 2, v2);
  Publish(tmp, release, 3, v3);
  const std::map<int, Build> builds = {{1, v1}, {2, v2}, {3, v3}};

  Patchd patchd(tmp, release);
  ASSERT_GT(patchd.port(), 0) << patchd.log();

  using Entry = std::pair<std::string, int32_t>;  // fileName, version
  // Each installed version expects the newest version of every file changed after it. Installed 0
  // also gets keep.dll at 1, c.dds never appears because v3 lacks it, and installed 3 gets
  // nothing.
  const std::map<int, std::set<Entry>> expected = {
      {0, {{Published("a.txt"), 2}, {"data/b.bin", 3}, {Published("d.txt"), 2}, {"keep.dll", 1}}},
      {1, {{Published("a.txt"), 2}, {"data/b.bin", 3}, {Published("d.txt"), 2}}},
      {2, {{"data/b.bin", 3}}},
      {3, {}},
  };
  for (const auto& [installed, entries] : expected) {
    // A fresh scanner for each installed version, so nothing from the previous query carries over.
    UpdateScanner scanner(platform::Env::Default(), test_support::SystemNetwork(), 5000);
    Install(installed);
    scanner.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Virelda.exe", patchd.port()});
    WaitWhileBusy(scanner);
    ASSERT_EQ(scanner.GetProgress().state, UpdateScanner::STATE_QUERY_DONE)
        << "installed " << installed;
    std::set<Entry> got;
    for (const PatchFileEntry& e : scanner.GetFileList()) {
      got.insert({e.fileName, e.version});
      EXPECT_EQ(e.urlPath, "/" + std::to_string(e.version) + "/");
    }
    EXPECT_EQ(got, entries) << "installed " << installed;
    // The mirror comes only from v1, since v2 and v3 were published without --mirror.
    EXPECT_EQ(scanner.GetServerList("DEMO"), std::vector<std::string>{"'http'mirror1/patch"});
  }

  // Each check run must report every file of that build, under its published name, with its
  // installed-form checksum and its plain size.
  for (const auto& [version, build] : builds) {
    UpdateScanner scanner(platform::Env::Default(), test_support::SystemNetwork(), 5000);
    VerifyingHandler handler(build);
    scanner.SetDownloadHandler(&handler);
    Install(version);
    scanner.StartChecking({"DEMO", "127.0.0.1", "Virelda.exe", patchd.port()});
    WaitWhileBusy(scanner);
    ASSERT_EQ(scanner.GetProgress().state, UpdateScanner::STATE_CHECK_DONE)
        << "version " << version;
    std::set<std::tuple<std::string, std::string, int32_t>> want;
    for (const auto& [name, content] : build)
      want.insert({Published(name), InstalledChecksum(name, content),
                   static_cast<int32_t>(content.size())});
    EXPECT_EQ(handler.checked(), want) << "version " << version;
  }
}

// Python's mirrors, or the ones the operator's guide hands out.
enum class MirrorSoftware { Python, NginxAndVsftpd };

class ServerScannerMirrors : public testing::TestWithParam<MirrorSoftware> {};

TEST_P(ServerScannerMirrors, ReleaseDownloadsFromHttpAndFtpMirrorsAndVerifies) {
  TempDir tmp;
  // Downloads wait in the working folder: one of this test's own, not one a parallel test shares.
  test_support::ScopedWorkingDir cwd(tmp.path());
  const std::string release = tmp / "release";
  Build build = {{"game.dll", "native library bytes"},
                 {"data/x.bin", std::string(5000, 'x')},
                 {"tex.dds", std::string(3000, 't')},
                 {"theme.mp3", std::string(2000, 'm')}};
  // Many short names give scrambled names with blanks, '%', '#', '?'-free punctuation and such.
  for (int i = 0; i < 40; ++i)
    build["f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
  // Created before the mirrors start, because both serve this folder.
  std::filesystem::create_directories(release);
  int httpPort = 0, ftpPort = 0;
  std::unique_ptr<HttpMirror> pythonHttp;
  std::unique_ptr<FtpMirror> pythonFtp;
  std::unique_ptr<system_mirror::Mirror> nginx, vsftpd;
  if (GetParam() == MirrorSoftware::Python) {
    pythonHttp = std::make_unique<HttpMirror>(tmp, release);
    pythonFtp = std::make_unique<FtpMirror>(tmp, release);
    httpPort = pythonHttp->port();
    ftpPort = pythonFtp->port();
  } else {
    nginx = std::make_unique<system_mirror::Mirror>(system_mirror::Software::Nginx, release,
                                                    tmp / "nginx");
    vsftpd = std::make_unique<system_mirror::Mirror>(system_mirror::Software::Vsftpd, release,
                                                     tmp / "vsftpd");
    ASSERT_GT(nginx->port(), 0) << nginx->error();
    ASSERT_GT(vsftpd->port(), 0) << vsftpd->error();
    httpPort = nginx->port();
    ftpPort = vsftpd->port();
  }
  ASSERT_GT(httpPort, 0);
  ASSERT_GT(ftpPort, 0);
  const std::string httpText = "'http'127.0.0.1:" + std::to_string(httpPort) + "/mirror";
  const std::string ftpText = "'ftp'127.0.0.1:" + std::to_string(ftpPort) + "/mirror";
  Publish(tmp, release, 1, build, {"--mirror", httpText});
  Patchd patchd(tmp, release);
  ASSERT_GT(patchd.port(), 0) << patchd.log();

  std::set<std::string> all;
  for (const auto& [name, content] : build) all.insert(name);
  // Downloads first through the HTTP mirror, then through FTP after the release was republished
  // and reloaded.
  for (const std::string& mirror : {httpText, ftpText}) {
    if (mirror == ftpText) {
      // The same version again with another mirror list: only the list changes.
      Publish(tmp, release, 1, build, {"--mirror", ftpText});
      // SIGHUP makes patchd reload the release; the test then waits for "release reloaded" in its
      // log.
      patchd.child().Signal(SIGHUP);
      test_support::WaitUntil(
          [&] { return patchd.log().find("release reloaded") != std::string::npos; },
          std::chrono::milliseconds(3000));
    }
    UpdateScanner scanner(platform::Env::Default(), test_support::SystemNetwork(), 10000);
    VerifyingHandler handler(build);
    scanner.SetDownloadHandler(&handler);
    // With nothing installed, every file is listed, so the count must equal the build size.
    Install(0);
    scanner.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Virelda.exe", patchd.port()});
    WaitWhileBusy(scanner);
    ASSERT_EQ(scanner.GetProgress().state, UpdateScanner::STATE_QUERY_DONE) << mirror;
    EXPECT_EQ(scanner.GetServerList("DEMO"), std::vector<std::string>{mirror});
    ASSERT_EQ(scanner.GetFileCount(), static_cast<int32_t>(build.size()));
    scanner.StartDownload();
    WaitWhileBusy(scanner);
    EXPECT_EQ(scanner.GetProgress().state, UpdateScanner::STATE_COMPLETED)
        << mirror << " error " << scanner.GetProgress().error << " at "
        << scanner.GetCurrentFileName();
    // GoogleTest builds the failure message only when the check fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(handler.problems().empty()) << handler.problems().front();
    EXPECT_EQ(handler.applied(), all) << mirror;
    EXPECT_TRUE(handler.finished());
  }
}

// The name generator gives the test cases readable suffixes instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Mirrors, ServerScannerMirrors,
                         testing::Values(MirrorSoftware::Python, MirrorSoftware::NginxAndVsftpd),
                         [](const testing::TestParamInfo<MirrorSoftware>& info) {
                           return info.param == MirrorSoftware::Python ? "Python"
                                                                       : "NginxAndVsftpd";
                         });

// Tools versions 2 and 3 both hold a launcher and a helper library.
TEST(ServerScanner, NewerLauncherArrivesTogetherWithTheToolsOfItsVersion) {
  TempDir tmp;
  const std::string release = tmp / "release";
  for (int version : {2, 3}) {
    const std::string dir = tmp / ("tools" + std::to_string(version));
    WriteFile(dir + "/Virelda.exe", "launcher " + std::to_string(version));
    WriteFile(dir + "/helper.dll", "helper " + std::to_string(version));
    ASSERT_EQ(RunMkRelease(
                  tmp, {"--app", "DEMO_TOOLS", "--version", std::to_string(version), "--build", dir,
                        "--launcher", "Virelda.exe", "--mirror", "'http'mirror1/patch", release}),
              0);
  }
  Patchd patchd(tmp, release);
  ASSERT_GT(patchd.port(), 0) << patchd.log();
  UpdateScanner scanner(platform::Env::Default(), test_support::SystemNetwork(), 5000);
  InstalledMainVersion = 0;
  // With launcher version 2 installed, version 3's launcher and helper are offered.
  InstalledLauncherVersion = 2;
  InstalledLocalVersion = 0;
  scanner.StartQueryPatchInfo({"DEMO", "127.0.0.1", "Virelda.exe", patchd.port()});
  WaitWhileBusy(scanner);
  ASSERT_EQ(scanner.GetProgress().state, UpdateScanner::STATE_QUERY_DONE);
  EXPECT_TRUE(scanner.GetProgress().launcherUpdate);
  // The launcher ignores file lines after a newer launcher: the tools of its version must come
  // first, or they would never be fetched once the new launcher's version is recorded.
  std::vector<std::pair<std::string, int32_t>> got;
  // Collects the entries in the order the scanner lists them, because the expectation depends on
  // that order and not just on the set.
  for (const PatchFileEntry& e : scanner.GetFileList()) got.push_back({e.targetName, e.version});
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, int32_t>>{{"helper.dll", 3}, {"Virelda.exe", 3}}));
}

// Downloads fetched ahead on several connections (download.connections) against a real python
// http.server mirror behind the fault-injecting proxy: whatever goes wrong in the middle of the
// transfers in flight, the run must end with the codes, log lines and installed files of the
// one-connection run, and leave no ".part" behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patch/download_run.h"
#include "patch/update_scanner.h"
#include "tests/e2e/faults_proxy.h"
#include "tests/e2e/scanner_mirror_fixture.h"
#include "tests/support/settings_guards.h"
#include "tests/support/system_network.h"
#include "tests/support/wait.h"

using namespace patch;
using namespace scanner_test;
using test_support::ScopedSetting;

namespace {

// The system's network, counting the transfers made through it.
class CountingNetwork : public Network {
 public:
  std::unique_ptr<PatchServerConnection> MakeConnection() override {
    return test_support::SystemNetwork().MakeConnection();
  }
  std::unique_ptr<MirrorTransfer> MakeTransfer(const std::string& serverHost,
                                               const std::atomic<bool>* cancel) override {
    ++transfers;
    return test_support::SystemNetwork().MakeTransfer(serverHost, cancel);
  }
  std::atomic<int> transfers{0};
};

// What a run came to, as far as the player and the installation can tell.
struct Outcome {
  UpdateScanner::ScannerState state{};
  int32_t error = 0;
  int32_t fileIndex = 0;
  std::vector<std::string> applied;  // target=checksum of the bytes handed over, in order
  std::vector<std::string> log;      // every line, level first
  std::vector<std::string> parts;    // ".part" files left in the game folder
  bool operator==(const Outcome& o) const {
    return state == o.state && error == o.error && fileIndex == o.fileIndex &&
           applied == o.applied && log == o.log && parts == o.parts;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "state " << o.state << " error " << o.error << " at " << o.fileIndex << "\n";
  for (const std::string& a : o.applied) out << "  applied " << a << "\n";
  for (const std::string& p : o.parts) out << "  left " << p << "\n";
  for (const std::string& l : o.log) out << "  " << l << "\n";
  return out;
}

class ParallelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(mirror.port(), 0);
    ASSERT_GT(proxy.port(), 0) << proxy.Output();
    std::filesystem::create_directories(gameFolder());
    workingDir.emplace(gameFolder());
    scanner.SetLauncherFileName("Patcher.exe");
    scanner.BuildLauncherToolsName();
    for (int i = 0; i < 8; ++i) {
      const std::string name = std::string(1, char('a' + i)) + ".bin";
      files.push_back({name, Bytes(20000 + 3000 * i, char('A' + i))});
    }
  }
  void TearDown() override { scanner.Cancel(); }

  std::string gameFolder() const { return dir.path() + "/game"; }

  void Prepare() {
    scanner.Reset();
    log.Clear();
    scanner.SetLoggingHandler(&log);
    scanner.SetDownloadHandler(&handler);
    {
      std::lock_guard<std::mutex> lock(handler.mutex);
      handler.applied.clear();
    }
    scanner.SetServerList("DEMO", {"'http'127.0.0.1:" + std::to_string(proxy.port()) + "/patch"});
    for (const auto& [name, bytes] : files)
      scanner.Step().AddFileEntry(ListedOn(mirror, name, 1, bytes));
  }

  Outcome Observe(UpdateScanner::ScannerState state) {
    Outcome o;
    o.state = state;
    o.error = scanner.GetProgress().error;
    o.fileIndex = scanner.GetProgress().fileIndex;
    {
      std::lock_guard<std::mutex> lock(handler.mutex);
      for (const auto& a : handler.applied) o.applied.push_back(a.targetName + "=" + Sum(a.data));
    }
    for (const LogLine& line : log.lines())
      o.log.push_back(std::to_string(line.level) + " " + line.text);
    for (const auto& f : std::filesystem::directory_iterator(gameFolder()))
      if (f.path().extension() == ".part") o.parts.push_back(f.path().filename().string());
    return o;
  }

  // One download of the whole list with `connections`, the proxy following `plan`.
  Outcome Run(int32_t connections, const std::string& plan) {
    ScopedSetting setting = ScopedSetting::Int("download.connections", connections, 1);
    Prepare();
    proxy.SetPlan(plan);
    scanner.StartDownload();
    return Observe(WaitUntilIdle(scanner, 60000));
  }

  TempDir dir;
  HttpMirror mirror{dir.path()};
  TempDir work;
  faults_e2e::FaultProxy proxy{"http", mirror.port(), work.path()};
  RecordingLog log;
  RecordingHandler handler;
  platform::FaultEnv env;
  CountingNetwork network;
  UpdateScanner scanner{env, network};
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<ScopedWorkingDir> workingDir;  // last: left first, before the folder goes
};

TEST_F(ParallelDownloadTest, AFaultInFlightEndsAsWithOneConnection) {
  const struct {
    const char* name;
    const char* plan;  // the fault strikes c.bin, the 3rd of 8 files in flight
    std::vector<std::pair<const char*, int32_t>> settings;
    UpdateScanner::ScannerState state;
    int32_t error;
    size_t applied;  // files installed
  } cases[] = {
      {"no fault", R"({"fault":"none"})", {}, UpdateScanner::STATE_COMPLETED, 0, 8},
      {"drop", R"({"fault":"drop","match":"c.bin"})", {}, UpdateScanner::STATE_ERROR, 5, 2},
      {"corrupt", R"({"fault":"corrupt","match":"c.bin"})", {}, UpdateScanner::STATE_ERROR, 8, 2},
      {"short", R"({"fault":"short","match":"c.bin"})", {}, UpdateScanner::STATE_ERROR, 9, 2},
      // The server goes silent on the request, then closes after 2 s.
      {"stall",
       R"({"fault":"stall","seconds":2,"match":"c.bin"})",
       {},
       UpdateScanner::STATE_ERROR,
       5,
       2},
      // The fetch ahead that failed is the run's first try; the retry fetches it again.
      {"corrupt once, one retry",
       R"({"fault":"corrupt","match":"c.bin","times":1})",
       {{"download.retry", 1}, {"download.retry_backoff_ms", 1}},
       UpdateScanner::STATE_COMPLETED,
       0,
       8},
      {"corrupt, passed over",
       R"({"fault":"corrupt","match":"c.bin"})",
       {{"download.continue", 1}},
       UpdateScanner::STATE_COMPLETED,
       0,
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScopedSetting> settings;
    for (const auto& [key, value] : c.settings) settings.push_back(ScopedSetting::Int(key, value));
    network.transfers = 0;
    const Outcome one = Run(1, c.plan);
    EXPECT_EQ(network.transfers, 1);
    network.transfers = 0;
    const Outcome eight = Run(8, c.plan);
    EXPECT_GT(network.transfers, 1) << "no file was fetched ahead";
    EXPECT_EQ(eight, one) << "8 connections:\n" << eight << "1 connection:\n" << one;
    EXPECT_EQ(one.state, c.state) << one;
    EXPECT_EQ(one.error, c.error) << one;
    EXPECT_TRUE(one.parts.empty()) << one;
    EXPECT_EQ(one.applied.size(), c.applied) << one;
  }
}

// Measures the ".part" files waiting in the game folder each time a file is applied.
class PartWatchingHandler : public RecordingHandler {
 public:
  int32_t ApplyDownloadedFile(const std::string& targetName, int32_t version,
                              const std::string& path, uint64_t dataSize,
                              const std::string& checksum, int32_t size, int32_t local,
                              bool recovery) override {
    // The ".part" files waiting beside the one being applied. At the first file the run waits
    // (a while at most) until a worker has fetched another, so that a loaded machine, on which
    // the run may reach every file before a worker does, still shows files fetched ahead.
    const auto others = [&](uint64_t& bytes) {
      bytes = 0;
      size_t count = 0;
      for (const auto& f : std::filesystem::directory_iterator(".")) {
        std::error_code ec;
        if (f.path().extension() != ".part" || std::filesystem::equivalent(f.path(), path, ec)) {
          continue;
        }
        bytes += f.file_size();
        ++count;
      }
      return count;
    };
    uint64_t bytes = 0;
    if (first) {
      first = false;
      test_support::WaitUntil([&] { return others(bytes) != 0; }, std::chrono::milliseconds(10000));
    }
    const size_t count = others(bytes);
    {
      std::lock_guard<std::mutex> lock(mutex);
      waiting.push_back({count, bytes});
    }
    return RecordingHandler::ApplyDownloadedFile(targetName, version, path, dataSize, checksum,
                                                 size, local, recovery);
  }
  std::vector<std::pair<size_t, uint64_t>> waiting;  // files, bytes
  bool first = true;
};

TEST_F(ParallelDownloadTest, BytesFetchedAheadStayUnderTheBound) {
  PartWatchingHandler watching;
  ScopedSetting connections = ScopedSetting::Int("download.connections", 8, 1);
  ScopedSetting bound = ScopedSetting::Int("download.ahead_bytes", kMinAheadBytes, 64 << 20);
  // Files of 20 to 41 KB, and one larger than the bound: fetched too, alone.
  files.insert(files.begin() + 4, {"large.bin", Bytes(200000, 'z')});
  Prepare();
  scanner.SetDownloadHandler(&watching);
  proxy.Heal();
  scanner.StartDownload();
  const Outcome o = Observe(WaitUntilIdle(scanner, 60000));
  ASSERT_EQ(o.state, UpdateScanner::STATE_COMPLETED) << o;
  std::lock_guard<std::mutex> lock(watching.mutex);
  ASSERT_EQ(watching.applied.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(watching.applied[i].data, files[i].second) << files[i].first;
  ASSERT_EQ(watching.waiting.size(), files.size());
  size_t most = 0;
  for (const auto& [count, bytes] : watching.waiting) {
    EXPECT_TRUE(bytes <= uint64_t(kMinAheadBytes) || count == 1) << count << " files, " << bytes;
    most = std::max(most, count);
  }
  EXPECT_GE(most, 1u) << "nothing was fetched ahead";
}

TEST_F(ParallelDownloadTest, CancelInTheMiddleLeavesWholeFilesAndNoPart) {
  ScopedSetting setting = ScopedSetting::Int("download.connections", 8, 1);
  Prepare();
  // e.bin sends half its body, then nothing: the run waits there with later files fetched.
  proxy.SetPlan(R"({"fault":"stall_body","seconds":30,"match":"e.bin"})");
  scanner.StartDownload();
  ASSERT_FALSE(proxy.Stats().empty());
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(handler.mutex);
        return handler.applied.size() == 4;
      },
      std::chrono::milliseconds(20000)));
  const auto start = std::chrono::steady_clock::now();
  scanner.Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const Outcome cancelled = Observe(scanner.GetProgress().state);
  EXPECT_TRUE(cancelled.parts.empty()) << cancelled;
  std::vector<std::string> whole;
  for (size_t i = 0; i < 4; ++i) whole.push_back(files[i].first + "=" + Sum(files[i].second));
  EXPECT_EQ(cancelled.applied, whole) << cancelled;

  // The next run installs the rest.
  proxy.Heal();
  scanner.StartDownload();
  const Outcome next = Observe(WaitUntilIdle(scanner, 60000));
  EXPECT_EQ(next.state, UpdateScanner::STATE_COMPLETED) << next;
  EXPECT_TRUE(next.parts.empty()) << next;
}

}  // namespace

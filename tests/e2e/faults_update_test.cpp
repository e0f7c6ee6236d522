// Faults on the wire during a real update. A release of two versions made by virelda-mkrelease is
// served by virelda-patchd and a python http.server mirror; a fault-injecting proxy
// (faults_proxy.py) sits in front of each. An installation of version 1 is updated to version 2
// by the update scanner and the download handler while the proxy drops, stalls, drips, truncates,
// pads, corrupts, refuses, redirects or floods one request. Each fault must end in the error the
// player is told about, leave nothing half-applied, keep memory bounded, and a second run after
// the fault heals must complete.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher_globals.h"
#include "apply/update_applier.h"
#include "apply/game_path.h"
#include "app/engine_wiring.h"
#include "apply/archive_slot.h"
#include "apply/version_stamps.h"
#include "platform/env.h"
#include "patch/transfer.h"
#include "patch/update_scanner.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "storage/name_scrambler.h"
#include "tests/e2e/apply_servers.h"
#include "tests/e2e/faults_proxy.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/process_guards.h"
#include "tests/support/temp_folder.h"
#include "tests/support/system_network.h"

using namespace app;
using namespace apply;
using namespace patch;

namespace {

namespace fs = std::filesystem;

constexpr const char* kApp = "VIRELDA";
constexpr const char* kLauncher = "virelda-launcher";
// The reply idle limit of these runs (the product's is 60 s): a stall of the patch server ends
// after it, a drip whose gaps stay below it must not.
constexpr uint32_t kIdleLimitMs = 1500;
// A client that kept an endless reply would grow by the proxy's whole limit (512 MiB); under the
// thread sanitizer, by several times that, since it shadows every byte the client touches.
#if defined(__SANITIZE_THREAD__)
constexpr long kPeakGrowthLimitKiB = 384 * 1024;
#else
constexpr long kPeakGrowthLimitKiB = 128 * 1024;
#endif

const std::map<int32_t, std::string> kPlayerText = {
    {1, "Can't connect to update server."},
    {2, "Time out"},
    {3, "Connection closed from update server"},
    {5, "Download failed"},
    {6, "Extract failed"},
    {7, "Invalid compressed file size"},
    {8, "Invalid file"},
    {9, "Invalid file size"},
};

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

using faults_e2e::DeadPort;
using faults_e2e::FaultProxy;
using faults_e2e::ReadAll;

// Largest "sent" figure of the stats lines.
long long MostSent(const std::string& stats) {
  long long most = -1;
  for (size_t at = stats.find("\"sent\": "); at != std::string::npos;
       at = stats.find("\"sent\": ", at + 1)) {
    most = std::max(most, std::atoll(stats.c_str() + at + 8));
  }
  return most;
}

struct Figures {
  std::string checksum;
  int32_t size = 0;
};

enum class Side { Mirror, PatchServer };
enum class Pass { Update, Check };

struct FaultCase {
  const char* name;
  Side side;
  std::string plan;     // JSON; "$FILE" becomes the faulted file's request path,
                        // "$DSIZE", "$DSUM", "$SIZE", "$SUM" its line's figures
  int32_t error;        // the scanner's error afterwards; 0: the run completes anyway
  std::string logLine;  // text a level-3 line must hold (empty: none)
  Pass run = Pass::Update;
  bool downServer = false;  // the run goes to a port where nothing listens
  int cancelAfterMs = 0;    // the player cancels this long after the download started
  bool flood = false;       // an endless or oversized answer: memory must stay bounded
};

class FaultsUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    for (const char* d : {"build1", "build2", "release/mirror", "install"})
      fs::create_directories(root_ + "/" + d);
    workingDir_.emplace(root_ + "/install");
    ResetLauncherGlobals();

    // Two packed files, a loose sound and a native library; version 2 changes every one.
    const std::map<std::string, std::string> v1 = {
        {"menu.txt", "New Game\nOptions\n" + std::string(3000, 'm')},
        {"stone.dds", "DDS " + std::string(6000, '\x7f')},
        {"bgm.mp3", "ID3" + std::string(4000, '\x11')},
        {"x.dll", "MZ library v1" + std::string(900, '\0')},
    };
    for (const auto& [name, content] : v1) {
      ASSERT_TRUE(platform::WriteFile(root_ + "/build1/" + name, content));
      ASSERT_TRUE(platform::WriteFile(root_ + "/build2/" + name,
                                      content + " version 2" + std::string(500, 'v')));
    }

    mirror_ =
        std::make_unique<apply_e2e::HttpMirror>(root_ + "/release/mirror", root_ + "/http.log");
    ASSERT_GT(mirror_->port(), 0);
    mirrorProxy_ = std::make_unique<FaultProxy>("http", mirror_->port(), root_);
    ASSERT_GT(mirrorProxy_->port(), 0) << mirrorProxy_->Output();
    mirrorProxy_->Heal();
    Publish(1);

    scanner_.SetLoggingHandler(&log_);
    handler_.log = &scanner_;
    handler_.tell = app::TellPlayerIn(boxes_);
    handler_.launcherFileName = kLauncher;
    scanner_.SetDownloadHandler(&handler_);
    SetGamePath("./");
    handler_.Init();

    // Version 1, installed without any proxy on the patch server's side.
    {
      apply_e2e::PatchServerProcess patchd(root_ + "/release", root_);
      ASSERT_GT(patchd.port(), 0) << patchd.Output();
      ASSERT_EQ(UpdatePass(patchd.port()), UpdateScanner::STATE_COMPLETED) << Explain();
      for (const PatchFileEntry& e : scanner_.GetFileList()) v1_[e.fileName] = {e.checksum, e.size};
      ASSERT_EQ(v1_.size(), 4u);
      ASSERT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), 1);
    }
    DestroySharedArchive();
    fs::copy(root_ + "/install", root_ + "/installed-v1", fs::copy_options::recursive);

    Publish(2);
    fs::remove(root_ + "/patchd.ports");
    patchd_ = std::make_unique<apply_e2e::PatchServerProcess>(root_ + "/release", root_);
    ASSERT_GT(patchd_->port(), 0) << patchd_->Output();
    patchProxy_ = std::make_unique<FaultProxy>("patch", patchd_->port(), root_);
    ASSERT_GT(patchProxy_->port(), 0) << patchProxy_->Output();
    patchProxy_->Heal();

    // What version 2 offers, in the order the download run takes it.
    handler_.Init();
    ReadStamps();
    scanner_.StartQueryPatchInfo({kApp, "127.0.0.1", kLauncher, patchd_->port()});
    ASSERT_EQ(WaitIdle(), UpdateScanner::STATE_QUERY_DONE) << Explain();
    v2List_ = scanner_.GetFileList();
    ASSERT_EQ(v2List_.size(), 4u) << Explain();
  }

  void TearDown() override {
    scanner_.Cancel();
    DestroySharedArchive();
    patchProxy_.reset();
    patchd_.reset();
    mirrorProxy_.reset();
    mirror_.reset();
    workingDir_.reset();
  }

  void Publish(int version) {
    const std::string v = std::to_string(version);
    const std::string log = root_ + "/mkrelease" + v + ".log";
    ASSERT_EQ(apply_e2e::RunProgram(
                  {std::string(VIRELDA_BIN_DIR) + "/virelda-mkrelease", "--app", kApp, "--version",
                   v, "--build", root_ + "/build" + v, "--mirror",
                   "'http'127.0.0.1:" + std::to_string(mirrorProxy_->port()), root_ + "/release"},
                  log),
              0)
        << ReadAll(log);
  }

  void ReadStamps() {
    InstalledMainVersion = ReadVersionStamp(platform::Env::Default(), kMainVersionStamp);
    InstalledLauncherVersion = ReadVersionStamp(platform::Env::Default(), kLauncherVersionStamp);
    InstalledLocalVersion = ReadVersionStamp(platform::Env::Default(), kLocalVersionStamp);
  }

  ScannerState WaitIdle() { return scanner_test::WaitUntilIdle(scanner_, 30000); }

  // One pass as the controller runs it: the query (or a check), then the download of what it
  // found. Answers the state the pass ended in.
  ScannerState UpdatePass(int port, Pass run = Pass::Update, int cancelAfterMs = 0) {
    ReadStamps();
    if (run == Pass::Update) {
      scanner_.StartQueryPatchInfo({kApp, "127.0.0.1", kLauncher, port});
    } else {
      scanner_.StartChecking({kApp, "127.0.0.1", kLauncher, port});
    }
    const ScannerState found = WaitIdle();
    if (found == UpdateScanner::STATE_CHECK_DONE && scanner_.GetFileCount() == 0)
      return UpdateScanner::STATE_COMPLETED;
    if (found != UpdateScanner::STATE_QUERY_DONE && found != UpdateScanner::STATE_CHECK_DONE)
      return found;
    scanner_.StartDownload();
    if (cancelAfterMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
      scanner_.Cancel();
    }
    return WaitIdle();
  }

  std::string Explain() const {
    return "error " + std::to_string(scanner_.GetProgress().error) + "\n" + log_.Dump() +
           (mirrorProxy_ ? mirrorProxy_->Output() : "") +
           (patchProxy_ ? patchProxy_->Output() : "");
  }

  // Back to the installation of version 1, as a player's machine would have it.
  void RestoreVersion1() {
    DestroySharedArchive();
    fs::current_path(root_);
    fs::remove_all(root_ + "/install");
    fs::copy(root_ + "/installed-v1", root_ + "/install", fs::copy_options::recursive);
    fs::current_path(root_ + "/install");
    handler_.Init();
  }

  // Every file of the installation checks with the figures of `version` (1 or 2) for `want`
  // files, and with those of either version for the rest; the archive is opened afresh from
  // disk, as the next start of the launcher would.
  void ExpectInstalled(const std::map<std::string, int>& want, int otherwise) {
    DestroySharedArchive();
    handler_.Init();
    for (const PatchFileEntry& e : v2List_) {
      const auto it = want.find(e.fileName);
      const int version = it != want.end() ? it->second : otherwise;
      std::string result1, result2;
      const Figures& one = v1_[e.fileName];
      const bool isV1 = handler_.CheckFile(e.fileName, one.checksum, one.size, false, result1);
      const bool isV2 = handler_.CheckFile(e.fileName, e.checksum, e.size, false, result2);
      if (version == 1) {
        EXPECT_TRUE(isV1) << e.fileName << ": " << result1;
      } else if (version == 2) {
        EXPECT_TRUE(isV2) << e.fileName << ": " << result2;
      } else {
        EXPECT_TRUE(isV1 || isV2) << e.fileName << " is neither version: " << result1 << " / "
                                  << result2;
      }
    }
    // No half-written sibling anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      // data.000.old is the archive's kept copy of its previous whole index.
      if (name == "data.000.old") continue;
      EXPECT_FALSE(name.ends_with(".new") || name.ends_with(".old") || name.ends_with(".tmp"))
          << entry.path();
    }
  }

  // The plan with the faulted entry's figures filled in.
  std::string PlanFor(std::string plan, const PatchFileEntry& e) {
    std::string path = e.urlPath + e.fileName;
    EscapeUrlPath(path);
    const std::map<std::string, std::string> values = {
        {"$FILE", path},
        {"$DSIZE", std::to_string(e.downloadSize)},
        {"$DSUM", e.downloadChecksum},
        {"$SIZE", std::to_string(e.size)},
        {"$SUM", e.checksum},
        {"$FLIPSUM", FlipLastDigit(e.downloadChecksum)},
        {"$WRONGSUM", FlipLastDigit(e.checksum)},
        {"$DSIZE1", std::to_string(e.downloadSize + 1)},
        {"$SIZE1", std::to_string(e.size + 1)},
        {"$MIRROR",
         ":" + std::to_string(mirrorProxy_->port())},  // the mirror's port ending its list
    };
    // Longer keys first, so "$DSIZE1" is not taken for "$DSIZE" followed by "1".
    for (const char* key : {"$DSIZE1", "$SIZE1", "$FLIPSUM", "$WRONGSUM", "$DSIZE", "$DSUM",
                            "$SIZE", "$SUM", "$FILE", "$MIRROR"}) {
      for (size_t at = plan.find(key); at != std::string::npos; at = plan.find(key, at)) {
        plan.replace(at, std::string(key).size(), values.at(key));
        at += values.at(key).size();
      }
    }
    return plan;
  }

  static std::string FlipLastDigit(std::string sum) {
    sum.back() = sum.back() == '0' ? '1' : '0';
    return sum;
  }

  void RunTable(const std::vector<FaultCase>& cases) {
    // The faulted file is the last one fetched, so that the others were already applied when
    // the fault strikes; it is a packed file, whose old entry must survive in the archive.
    size_t at = v2List_.size();
    for (size_t i = 0; i < v2List_.size(); ++i) {
      const std::string& name = v2List_[i].fileName;
      const std::string plain = storage::IsEncodedName(name) ? storage::DecodeName(name) : name;
      if (plain == "menu.txt" || plain == "stone.dds") at = i;
    }
    ASSERT_TRUE(at > 0 && at < v2List_.size()) << "no packed file after another file";
    const PatchFileEntry& faulted = v2List_[at];
    const long peakBefore = PeakRssKiB();
    DeadPort down;
    ASSERT_GT(down.port(), 0);

    for (const FaultCase& c : cases) {
      SCOPED_TRACE(c.name);
      RestoreVersion1();
      scanner_test::RecordingLog log;
      scanner_.SetLoggingHandler(&log);
      FaultProxy& proxy = c.side == Side::Mirror ? *mirrorProxy_ : *patchProxy_;
      proxy.SetPlan(PlanFor(c.plan, faulted));

      const auto start = std::chrono::steady_clock::now();
      const ScannerState end =
          UpdatePass(c.downServer ? down.port() : patchProxy_->port(), c.run, c.cancelAfterMs);
      const auto took = std::chrono::steady_clock::now() - start;
      if (c.error == 0) {
        EXPECT_EQ(end, UpdateScanner::STATE_COMPLETED) << scanner_.GetProgress().error << "\n"
                                                       << log.Dump();
      } else {
        EXPECT_EQ(end, UpdateScanner::STATE_ERROR) << log.Dump();
        EXPECT_EQ(scanner_.GetProgress().error, c.error) << log.Dump();
        // What the error page tells the player (the launcher's built-in texts).
        const int32_t code = scanner_.GetProgress().error;
        ASSERT_TRUE(code >= 0 && code < static_cast<int32_t>(kErrorTextCount));
        EXPECT_EQ(ErrorTexts[static_cast<size_t>(code)], kPlayerText.at(c.error));
      }
      if (!c.logLine.empty()) {
        bool found = false;
        for (const scanner_test::LogLine& line : log.lines()) {
          found = found || (line.level == 3 &&
                            line.text.find(PlanFor(c.logLine, faulted)) != std::string::npos);
        }
        EXPECT_TRUE(found) << "no level-3 line with \"" << c.logLine << "\"\n" << log.Dump();
      }
      // The fault really struck (a row whose fault never fired would prove nothing).
      if (!c.downServer) {
        const std::string stats = proxy.Stats();
        EXPECT_NE(stats.find("\"fault\""), std::string::npos) << "the fault never fired";
        EXPECT_EQ(stats.find("missed"), std::string::npos) << stats;
        if (c.flood) {
          EXPECT_LT(MostSent(stats), 512ll << 20) << "the client read the whole flood";
        }
      }
      if (c.flood) {
        EXPECT_LT(PeakRssKiB() - peakBefore, kPeakGrowthLimitKiB);
      }
      if (c.cancelAfterMs > 0) {
        EXPECT_LT(took, std::chrono::seconds(5)) << "a cancel waited for the stalled mirror";
      }

      if (c.error != 0) {
        EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), 1);
        // The archive keeps its old entries; the faulted file is untouched; loose files that
        // were replaced before the fault are whole files of either version.
        ExpectInstalled({{faulted.fileName, 1}}, 0);
      }

      // The fault heals; the next run from wherever the failed one left the installation
      // completes and installs version 2.
      proxy.Heal();
      ASSERT_EQ(UpdatePass(patchProxy_->port()), UpdateScanner::STATE_COMPLETED)
          << scanner_.GetProgress().error << "\n"
          << log.Dump();
      EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), 2);
      ExpectInstalled({}, 2);
      EXPECT_TRUE(boxes_.Shown().empty());
      scanner_.SetLoggingHandler(&log_);
    }
  }

  test_support::TempDir temp_{"virelda-faults"};  // removed after everything else
  std::string root_;
  std::unique_ptr<apply_e2e::HttpMirror> mirror_;
  std::unique_ptr<FaultProxy> mirrorProxy_;
  std::unique_ptr<apply_e2e::PatchServerProcess> patchd_;
  std::unique_ptr<FaultProxy> patchProxy_;
  platform::ScriptedMessageBoxHost boxes_;
  std::optional<test_support::ScopedWorkingDir> workingDir_;
  scanner_test::RecordingLog log_;
  UpdateScanner scanner_{platform::Env::Default(), test_support::SystemNetwork(), kIdleLimitMs};
  UpdateApplier handler_{platform::Env::Default()};
  std::map<std::string, Figures> v1_;
  std::vector<PatchFileEntry> v2List_;
};

TEST_F(FaultsUpdate, MirrorFaultsEndInTheirErrorAndHeal) {
  const std::string fileMatch = "\"match\":\"$FILE\"";
  RunTable({
      {"connection dropped before an answer", Side::Mirror,
       "{\"fault\":\"drop\"," + fileMatch + "}", 5, "file download failed."},
      {"connection reset", Side::Mirror, "{\"fault\":\"reset\"," + fileMatch + "}", 5,
       "file download failed."},
      {"garbage instead of HTTP", Side::Mirror, "{\"fault\":\"garbage\"," + fileMatch + "}", 5,
       "file download failed."},
      {"404", Side::Mirror, "{\"fault\":\"status\",\"status\":404," + fileMatch + "}", 5,
       "file download failed.(-4 - 404)"},
      {"500", Side::Mirror, "{\"fault\":\"status\",\"status\":500," + fileMatch + "}", 5,
       "file download failed.(-4 - 500)"},
      {"body cut off behind its announced length", Side::Mirror,
       "{\"fault\":\"truncate\"," + fileMatch + "}", 5, "file download failed.(-1"},
      {"a whole answer of half the file", Side::Mirror, "{\"fault\":\"short\"," + fileMatch + "}",
       9, "file size after failed."},
      {"16 bytes more than the file", Side::Mirror, "{\"fault\":\"extra\"," + fileMatch + "}", 9,
       "Over download. file size: $DSIZE"},
      {"one byte corrupted", Side::Mirror, "{\"fault\":\"corrupt\"," + fileMatch + "}", 8,
       "file checksum after failed."},
      {"redirect to the real mirror", Side::Mirror,
       "{\"fault\":\"redirect\",\"location\":\"http://127.0.0.1:{upstream}{path}\"," + fileMatch +
           "}",
       0, ""},
      {"redirect to a closed port", Side::Mirror,
       "{\"fault\":\"redirect\",\"location\":\"http://127.0.0.1:1{path}\"," + fileMatch + "}", 5,
       "file download failed."},
      {"redirect loop", Side::Mirror,
       "{\"fault\":\"redirect\",\"location\":\"http://127.0.0.1:{self}{path}\"," + fileMatch + "}",
       5, "file download failed."},
      {"oversized answer (Content-Length 2 GiB)", Side::Mirror,
       "{\"fault\":\"oversized\"," + fileMatch + "}", 9, "Over download. file size: $DSIZE",
       Pass::Update, false, 0, true},
      {"endless chunked answer", Side::Mirror, "{\"fault\":\"endless\"," + fileMatch + "}", 9,
       "Over download. file size: $DSIZE", Pass::Update, false, 0, true},
      {"drip of one byte a second", Side::Mirror,
       "{\"fault\":\"drip\",\"count\":3,\"interval\":1.0," + fileMatch + "}", 0, ""},
      {"silence before any answer, then the player cancels", Side::Mirror,
       "{\"fault\":\"stall\",\"seconds\":20," + fileMatch + "}", 5, "file download failed.(0",
       Pass::Update, false, 1500},
      {"stall in the middle of the body, then the player cancels", Side::Mirror,
       "{\"fault\":\"stall_body\",\"seconds\":20," + fileMatch + "}", 9, "file size after failed.",
       Pass::Update, false, 1500},
  });
}

TEST_F(FaultsUpdate, PatchServerFaultsEndInTheirErrorAndHeal) {
  const std::string mainQuery = "\"match\":\"QUERY VIRELDA \"";
  const std::string checkList = "\"match\":\"check_list VIRELDA \"";
  RunTable({
      {"nothing listens", Side::PatchServer, "{\"fault\":\"none\"}", 1, "", Pass::Update, true},
      {"connection dropped at the request", Side::PatchServer,
       "{\"fault\":\"drop\"," + mainQuery + "}", 3, "Disconnect Server."},
      {"connection reset at the request", Side::PatchServer,
       "{\"fault\":\"reset\"," + mainQuery + "}", 3, "Disconnect Server."},
      {"reply cut off half-way", Side::PatchServer, "{\"fault\":\"truncate\"," + mainQuery + "}", 3,
       "Disconnect Server."},
      {"stall longer than the idle limit", Side::PatchServer,
       "{\"fault\":\"stall\",\"seconds\":4," + mainQuery + "}", 2, "Connection Timeout."},
      {"drip whose gaps stay below the idle limit", Side::PatchServer,
       "{\"fault\":\"drip\",\"count\":3,\"interval\":1.0," + mainQuery + "}", 0, ""},
      {"endless reply without its closing empty line", Side::PatchServer,
       "{\"fault\":\"endless\"," + mainQuery + "}", 3, "Reply too large.", Pass::Update, false, 0,
       true},
      {"mirror list pointing at a closed port", Side::PatchServer,
       "{\"fault\":\"rewrite\",\"from\":\"$MIRROR\\n\",\"to\":\":1\\n\"," + mainQuery + "}", 5,
       "file download failed."},
      {"download size one too large", Side::PatchServer,
       "{\"fault\":\"rewrite\",\"from\":\":$DSIZE:$DSUM:\",\"to\":\":$DSIZE1:$DSUM:\"," +
           mainQuery + "}",
       9, "file size after failed."},
      {"download checksum with one digit changed", Side::PatchServer,
       "{\"fault\":\"rewrite\",\"from\":\":$DSUM:\",\"to\":\":$FLIPSUM:\"," + mainQuery + "}", 8,
       "file checksum after failed."},
      {"content checksum with one digit changed", Side::PatchServer,
       "{\"fault\":\"rewrite\",\"from\":\":$SUM:$DSIZE:\",\"to\":\":$WRONGSUM:$DSIZE:\"," +
           mainQuery + "}",
       6, "file apply failed."},
      {"content size one too large", Side::PatchServer,
       "{\"fault\":\"rewrite\",\"from\":\":$SIZE:$SUM:\",\"to\":\":$SIZE1:$SUM:\"," + mainQuery +
           "}",
       7, "file apply failed."},
      {"check list announcing a 2 GiB chunk", Side::PatchServer,
       "{\"fault\":\"oversized\"," + checkList + "}", 3, "Check list too large.", Pass::Check,
       false, 0, true},
      {"connection dropped at the check-list request", Side::PatchServer,
       "{\"fault\":\"drop\"," + checkList + "}", 3, "Disconnect Server.", Pass::Check},
  });
}

}  // namespace

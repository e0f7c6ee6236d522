// The download run against a real HTTP mirror (python http.server on 127.0.0.1): skipped
// entries, size and checksum failures, over-long bodies, continueOnError, resuming, and what the
// download handler is handed.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "patch/download_run.h"
#include "patch/update_scanner.h"
#include "platform/files.h"
#include "tests/e2e/scanner_mirror_fixture.h"

using namespace patch;

using namespace scanner_test;

namespace {

// Runs downloads from the mirror fixture's server, with two server lists set and the three version
// globals reset before each test.
class DownloadRunTest : public ScannerMirrorTest {
 protected:
  void SetUp() override {
    ScannerMirrorTest::SetUp();
    // A fatal failure in the base SetUp leaves no usable mirror or scanner, so nothing more is set
    // up.
    if (HasFatalFailure()) return;
    scanner.SetServerList("DEMO", {mirror.HostText() + "/patch/"});
    scanner.SetServerList("DEMO_LOCAL", {mirror.HostText() + "/local"});
    // Starting at -1 shows which versions a run raised: any value still -1 afterwards was never
    // touched.
    MainVersion = LauncherVersion = LocalVersion = -1;
  }

  // Puts `bytes` on the mirror under patch/<version>/<name> and lists it with the announced
  // size and checksum (the real ones unless given).
  PatchFileEntry Offer(const std::string& name, int32_t version, const std::string& bytes,
                       int32_t announced = -1, std::string checksum = {}) {
    PatchFileEntry e = Listed(name, version, bytes);
    // The listed final size is twice the body and the checksum is fixed, so the handler's check
    // strings can tell listed values from downloaded ones: a 70000-byte body is listed as 140000,
    // a 10-byte one as 20.
    e.size = int32_t(bytes.size()) * 2;
    e.checksum = "0000FFFF";
    // downloadSize and downloadChecksum are what the received body is held against; giving them
    // without changing the mirror's bytes makes a mismatch, e.g. 301 announced for 300 sent.
    if (announced >= 0) e.downloadSize = announced;
    if (!checksum.empty()) e.downloadChecksum = checksum;
    return e;
  }

  // Starts the download and waits up to 60000 ms for the scanner to go idle, while the poller
  // reads progress snapshots from another thread; it answers the state the run ended in.
  UpdateScanner::ScannerState Run() {
    StatusPoller poller(scanner);
    scanner.StartDownload();
    const UpdateScanner::ScannerState end = WaitUntilIdle(scanner, 60000);
    // The poller is stopped before its torn count is read, so the count covers the whole run.
    poller.Stop();
    EXPECT_EQ(poller.torn(), 0) << "a snapshot mixed two moments";
    return end;
  }
};

}  // namespace

TEST_F(DownloadRunTest, FetchesVerifiesAndHandsOverSkippingSupersededEntries) {
  const std::string a = Bytes(70000, 'a');  // several pieces
  const std::string b = Bytes(10, 'b');
  PatchFileEntry ea = Offer("data/a.bin", 13, a);
  PatchFileEntry old = Offer("data/b.bin", 11, "old");
  PatchFileEntry eb = Offer("data/b.bin", 14, b);
  // skip = 1 keeps an entry from being fetched; only its version is counted, and only for launcher
  // and local entries.
  PatchFileEntry launcherSkip = Offer("Patcher.exe", 20, "x");
  launcherSkip.skip = 1;
  PatchFileEntry localSkip = Offer("loc.bin", 7, "y");
  localSkip.appName = "DEMO_LOCAL";
  localSkip.local = 1;
  localSkip.skip = 1;
  PatchFileEntry recoverySkip = Offer("r.bin", 99, "z");
  recoverySkip.recovery = 1;
  recoverySkip.skip = 1;
  // Set to 0 explicitly so data/a.bin counts as a main-form entry.
  ea.local = 0;
  scanner.Step().AddFileEntry(ea);
  scanner.Step().AddFileEntry(old);
  scanner.Step().AddFileEntry(eb);  // supersedes old
  scanner.Step().AddFileEntry(launcherSkip);
  scanner.Step().AddFileEntry(localSkip);
  scanner.Step().AddFileEntry(recoverySkip);  // the last entry is a skipped one

  EXPECT_EQ(Run(), UpdateScanner::STATE_COMPLETED) << log.Dump();
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_NONE);
  // Only the two newest main entries are applied; the superseded and the three skipped entries
  // never reach the handler.
  EXPECT_EQ(AppliedNames(), (std::vector<std::string>{"data/a.bin", "data/b.bin"}));
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.applied[0].data, a);
    EXPECT_EQ(handler.applied[0].version, 13);
    EXPECT_EQ(handler.applied[0].checksum, "0000FFFF");
    // 140000 is the listed size, twice the 70000 bytes received, and not the download size.
    EXPECT_EQ(handler.applied[0].size, 140000);
    EXPECT_EQ(handler.applied[1].data, b);
    EXPECT_EQ(handler.begun, (std::vector<std::string>{"data/a.bin", "data/b.bin"}));
    // Progress counts only the fetched bytes: 70000 + 10 = 70010.
    EXPECT_EQ(handler.progressBytes, int64_t(a.size() + b.size()));
    // Each check string is name|checksum|size|0, using the doubled listed sizes 140000 and 20.
    EXPECT_EQ(handler.checked, (std::vector<std::string>{"data/a.bin|0000FFFF|140000|0",
                                                         "data/b.bin|0000FFFF|20|0"}));
    // One Finish call, with true, for the whole run, not one per file.
    EXPECT_EQ(handler.finished, std::vector<bool>{true});
  }
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, scanner.GetProgress().totalBytes);
  // The index ends past all six entries, skipped ones included.
  EXPECT_EQ(scanner.GetProgress().fileIndex, 6);
  // Skipped entries raise their form's version; a skipped recovery entry raises nothing, and
  // applied files are the handler's business.
  EXPECT_EQ(LauncherVersion, 20);
  EXPECT_EQ(LocalVersion, 7);
  // 11 comes from the superseded data/b.bin entry; the applied versions 13 and 14 leave
  // MainVersion alone.
  EXPECT_EQ(MainVersion, 11);
  EXPECT_TRUE(log.Has(2, "data/a.bin file patched.")) << log.Dump();
}

TEST_F(DownloadRunTest, FailuresOfOneFile) {
  const std::string body = Bytes(300, 'q');
  struct Case {
    const char* name;
    std::function<PatchFileEntry()> entry;
    std::function<void(RecordingHandler&)> handlerSetup;
    UpdateScanner::ScannerError error;
    std::string logLine;
  };
  // The missing-file log line names the full URL, which holds the mirror's port.
  const std::string port = std::to_string(mirror.port());
  const Case cases[] = {
      {"short body", [&]() { return Offer("s.bin", 1, body, 301); }, nullptr,
       UpdateScanner::ERROR_INVALID_SIZE,
       "s.bin file size after failed.(receive: 300, known size: 301)"},
      {"over-long body", [&]() { return Offer("o.bin", 1, body, 299); }, nullptr,
       UpdateScanner::ERROR_INVALID_SIZE, "\tOver download. file size: 299, download size: 300"},
      {"checksum", [&]() { return Offer("c.bin", 1, body, -1, "00000000"); }, nullptr,
       UpdateScanner::ERROR_INVALID_FILE,
       "c.bin file checksum after failed. receive: " + Sum(body) + ", known checksum: 00000000"},
      {"lower-case checksum",
       [&]() {
         // The right sum written in lower case still counts as a checksum failure; no log line is
         // checked for this case.
         std::string lower = Sum(body);
         for (char& ch : lower) ch = char(std::tolower(ch));
         return Offer("l.bin", 1, body, -1, lower);
       },
       nullptr, UpdateScanner::ERROR_INVALID_FILE, ""},
      {"missing file",
       [&]() {
         PatchFileEntry e = Offer("m.bin", 1, body);
         // The mirror holds nothing under gone.bin, so the fetch gets a 404.
         e.fileName = e.targetName = "gone.bin";
         return e;
       },
       nullptr, UpdateScanner::ERROR_DOWNLOAD,
       "[DEMO] gone.bin file download failed.(-4 - 404) - url: 'http'127.0.0.1:" + port +
           "/patch/1/gone.bin"},
      {"handler refuses", [&]() { return Offer("r.bin", 1, body); },
       [](RecordingHandler& h) { h.applyAnswers["r.bin"] = 7; },
       UpdateScanner::ERROR_COMPRESSED_SIZE, "r.bin file apply failed."},
      {"applied file does not check", [&]() { return Offer("k.bin", 1, body); },
       [](RecordingHandler& h) { h.failingChecks.insert("k.bin"); }, UpdateScanner::ERROR_EXTRACT,
       "k.bin apply patched file check failed. (result: found k.bin, checksum: 0000FFFF, size: "
       "600)"},
  };
  // Each case gets a fresh log, a fresh handler and a Reset scanner, so nothing of one case
  // reaches the next.
  for (const Case& c : cases) {
    RecordingLog caseLog;
    RecordingHandler caseHandler;
    if (c.handlerSetup) c.handlerSetup(caseHandler);
    scanner.Reset();
    scanner.SetLoggingHandler(&caseLog);
    scanner.SetDownloadHandler(&caseHandler);
    // Set again after Reset, here without a trailing slash; the 404 URL still shows one slash
    // before the version.
    scanner.SetServerList("DEMO", {mirror.HostText() + "/patch"});
    scanner.Step().AddFileEntry(c.entry());
    // With continueOnError false the first failing file ends the run in STATE_ERROR.
    scanner.SetOptions({.continueOnError = false});
    EXPECT_EQ(Run(), UpdateScanner::STATE_ERROR) << c.name << "\n" << caseLog.Dump();
    EXPECT_EQ(scanner.GetProgress().error, c.error) << c.name;
    // A failed file is not counted: the index stays on it and no bytes of it remain in the totals.
    EXPECT_EQ(scanner.GetProgress().fileIndex, 0) << c.name;
    EXPECT_EQ(scanner.GetProgress().downloadedBytes, 0) << c.name;
    EXPECT_EQ(scanner.GetProgress().currentFileBytes, 0) << c.name;
    if (!c.logLine.empty()) {
      EXPECT_TRUE(caseLog.Has(3, c.logLine)) << c.name << "\n" << caseLog.Dump();
    }
    std::lock_guard<std::mutex> lock(caseHandler.mutex);
    EXPECT_TRUE(caseHandler.finished.empty()) << c.name;  // a failed run calls no Finish
  }
}

TEST_F(DownloadRunTest, ContinueOnErrorGoesOnAndStillFinishesCompleted) {
  const std::string good = Bytes(500, 'g');
  // The announced size 100 matches the body, so only the wrong checksum fails this entry.
  scanner.Step().AddFileEntry(Offer("bad.bin", 2, Bytes(100, 'b'), 100, "00000000"));
  scanner.Step().AddFileEntry(Offer("good.bin", 2, good));
  scanner.SetOptions({.continueOnError = true});
  EXPECT_EQ(Run(), UpdateScanner::STATE_COMPLETED) << log.Dump();
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_NONE);
  EXPECT_EQ(AppliedNames(), std::vector<std::string>{"good.bin"});
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, 500);  // the failed file's bytes were taken back
  // The total keeps both announced sizes, 100 + 500 = 600, even though bad.bin failed.
  EXPECT_EQ(scanner.GetProgress().totalBytes, 600);
  std::lock_guard<std::mutex> lock(handler.mutex);
  EXPECT_EQ(handler.finished, std::vector<bool>{true});
}

TEST_F(DownloadRunTest, StopOnErrorThenResumeAtTheFailedEntry) {
  scanner.Step().AddFileEntry(Offer("one.bin", 3, Bytes(50, '1')));
  PatchFileEntry two = Offer("two.bin", 3, Bytes(60, '2'));
  scanner.Step().AddFileEntry(two);
  scanner.Step().AddFileEntry(Offer("three.bin", 3, Bytes(70, '3')));
  mirror.Put("patch/3/two.bin", Bytes(59, '2'));  // short on the mirror for now
  EXPECT_EQ(Run(), UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_INVALID_SIZE);
  // The run stops on the second entry, index 1, with only one.bin's 50 bytes counted.
  EXPECT_EQ(scanner.GetProgress().fileIndex, 1);
  EXPECT_EQ(scanner.GetCurrentFileName(), "two.bin");
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, 50);
  EXPECT_EQ(AppliedNames(), std::vector<std::string>{"one.bin"});

  // With the full 60 bytes back, a second Run without Reset resumes at two.bin; one.bin is not
  // applied again, and 50 + 60 + 70 = 180.
  mirror.Put("patch/3/two.bin", Bytes(60, '2'));
  EXPECT_EQ(Run(), UpdateScanner::STATE_COMPLETED) << log.Dump();
  EXPECT_EQ(AppliedNames(), (std::vector<std::string>{"one.bin", "two.bin", "three.bin"}));
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, 180);
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, scanner.GetProgress().totalBytes);
  std::lock_guard<std::mutex> lock(handler.mutex);
  EXPECT_EQ(handler.finished, std::vector<bool>{true});
}

TEST_F(DownloadRunTest, ServersThatCannotServe) {
  const struct {
    const char* name;
    std::vector<std::string> servers;
    UpdateScanner::ScannerError error;
    const char* logLine;
  } cases[] = {
      {"no server list", {}, UpdateScanner::ERROR_CONNECT, "[DEMO_TOOLS] Server list is empty."},
      // Neither an empty host nor an unknown scheme marker gives a transfer object.
      {"marker without host",
       {"'http'/patch"},
       UpdateScanner::ERROR_DOWNLOAD,
       "[DEMO_TOOLS] Cannot connect download server."},
      {"unknown marker",
       {"'gopher'127.0.0.1/patch"},
       UpdateScanner::ERROR_DOWNLOAD,
       "[DEMO_TOOLS] Cannot connect download server."},
  };
  for (const auto& c : cases) {
    scanner.Reset();
    RecordingLog caseLog;
    scanner.SetLoggingHandler(&caseLog);
    // The entry's appName selects this list, so each case's servers are the only ones it can use;
    // an empty list is a connect error, while a bad entry is a download error.
    scanner.SetServerList("DEMO_TOOLS", c.servers);
    PatchFileEntry e = Offer("t.bin", 1, "abc");
    e.appName = "DEMO_TOOLS";
    scanner.Step().AddFileEntry(e);
    EXPECT_EQ(Run(), UpdateScanner::STATE_ERROR) << c.name;
    EXPECT_EQ(scanner.GetProgress().error, c.error) << c.name;
    EXPECT_TRUE(caseLog.Has(3, c.logLine)) << c.name << "\n" << caseLog.Dump();
  }
}

TEST_F(DownloadRunTest, CancelBetweenFilesEndsIncomplete) {
  struct CancelOnApply : RecordingHandler {
    int32_t ApplyFile(const std::string& t, int32_t v, const uint8_t* d, size_t n,
                      const std::string& c, int32_t s, int32_t l, bool r) override {
      // The cancel is raised while the first file is being applied; that file is still applied,
      // the second is never fetched, and the run ends COMPLETED with Finish handed false.
      scanner->RaiseCancel();
      return RecordingHandler::ApplyFile(t, v, d, n, c, s, l, r);
    }
    UpdateScanner* scanner = nullptr;
  } cancelling;
  cancelling.scanner = &scanner;
  scanner.SetDownloadHandler(&cancelling);
  scanner.Step().AddFileEntry(Offer("first.bin", 4, Bytes(10, 'f')));
  scanner.Step().AddFileEntry(Offer("second.bin", 4, Bytes(10, 's')));
  EXPECT_EQ(Run(), UpdateScanner::STATE_COMPLETED);
  std::lock_guard<std::mutex> lock(cancelling.mutex);
  EXPECT_EQ(cancelling.applied.size(), 1u);
  EXPECT_EQ(cancelling.finished, std::vector<bool>{false});
}

TEST_F(DownloadRunTest, CancelDuringATransferIsASizeFailure) {
  struct CancelOnProgress : RecordingHandler {
    // The cancel comes at the first received piece of a 4 MiB body (4 << 20 bytes), so the
    // transfer stops short and is reported as a size failure.
    void OnProgress(int32_t n) override {
      RecordingHandler::OnProgress(n);
      scanner->RaiseCancel();
    }
    UpdateScanner* scanner = nullptr;
  } cancelling;
  cancelling.scanner = &scanner;
  scanner.SetDownloadHandler(&cancelling);
  scanner.Step().AddFileEntry(Offer("big.bin", 5, Bytes(4 << 20, 'B')));
  EXPECT_EQ(Run(), UpdateScanner::STATE_ERROR);
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_INVALID_SIZE);
  // The cut-short file's bytes are taken back out of the downloaded count.
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, 0);
  // Dump prefixes each line with its level, so "3 " checks that the size failure was logged at
  // level 3.
  EXPECT_NE(log.Dump().find("3 big.bin file size after failed.(receive: "), std::string::npos)
      << log.Dump();
}

// Every download waits in a ".part" in the game folder until it is applied; whatever becomes of
// the file, the ".part" is gone after the run, and one planted before it is never applied.
TEST_F(DownloadRunTest, PartFilesNeverOutliveTheirDownload) {
  namespace fs = std::filesystem;
  const std::string body = Bytes(300, 'q');
  // Notes, at each received piece, whether the download's ".part" is on disk beside the others.
  struct PartWatcher : RecordingHandler {
    void OnFileBegin(const std::string& fileName) override {
      RecordingHandler::OnFileBegin(fileName);
      current = fileName;
    }
    void OnProgress(int32_t n) override {
      RecordingHandler::OnProgress(n);
      // Counts a piece only if the ".part" at PartFilePath for the file last begun exists while
      // the piece arrives.
      if (fs::exists(PartFilePath(current))) ++piecesOnDisk;
      if (cancelOnProgress) scanner->RaiseCancel();
    }
    std::string current;
    int piecesOnDisk = 0;
    bool cancelOnProgress = false;
    UpdateScanner* scanner = nullptr;
  };
  struct Case {
    const char* name;
    PatchFileEntry entry;
    std::function<void(PartWatcher&, platform::FaultEnv&)> setUp;
    UpdateScanner::ScannerState state;
    UpdateScanner::ScannerError error;
    std::string logLine;      // at level 3 ("": none checked)
    std::string appliedFrom;  // the ".part" the handler read ("": none applied)
    std::string appliedData;
    bool piecesOnDisk = true;   // received pieces were seen in the ".part"
    std::string noteLine = {};  // at level 2
  };
  // Builds a setUp that writes a leftover file with the given name and bytes before the run.
  const auto plant = [](const std::string& name, const std::string& bytes) {
    return [name, bytes](PartWatcher&, platform::FaultEnv&) {
      ASSERT_TRUE(platform::WriteFile(name, bytes));
    };
  };
  const Case cases[] = {
      {"size", Offer("s.bin", 1, body, 301), nullptr, UpdateScanner::STATE_ERROR,
       UpdateScanner::ERROR_INVALID_SIZE,
       "s.bin file size after failed.(receive: 300, known size: 301)", "", ""},
      {"checksum", Offer("c.bin", 1, body, -1, "00000000"), nullptr, UpdateScanner::STATE_ERROR,
       UpdateScanner::ERROR_INVALID_FILE, "", "", ""},
      {"apply refused", Offer("r.bin", 1, body),
       [](PartWatcher& h, platform::FaultEnv&) { h.applyAnswers["r.bin"] = 7; },
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_COMPRESSED_SIZE, "r.bin file apply failed.",
       "r.bin.part", body},
      {"cancel", Offer("x.bin", 1, Bytes(4 << 20, 'x')),
       [&](PartWatcher& h, platform::FaultEnv&) {
         h.cancelOnProgress = true;
         h.scanner = &scanner;
       },
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_INVALID_SIZE, "", "", ""},
      {"applied", Offer("ok.bin", 1, body), nullptr, UpdateScanner::STATE_COMPLETED,
       UpdateScanner::ERROR_NONE, "", "ok.bin.part", body},
      // A subfolder the apply has not made yet: the ".part" stays in the game folder.
      {"in a new subfolder", Offer("new/sub/d.bin", 1, body), nullptr,
       UpdateScanner::STATE_COMPLETED, UpdateScanner::ERROR_NONE, "", "new_sub_d.bin.part", body},
      // A name that climbs out of the game folder: its ".part" does not.
      {"name leaving the folder",
       [&] {
         PatchFileEntry e = Offer("esc.bin", 1, body);
         e.targetName = "../esc.bin";
         return e;
       }(),
       nullptr, UpdateScanner::STATE_COMPLETED, UpdateScanner::ERROR_NONE, "", ".._esc.bin.part",
       body, false},
      // A killed run's leftover, larger than the file: truncated, never applied nor grown.
      {"stale and larger", Offer("st.bin", 1, body), plant("st.bin.part", Bytes(5000, 'J')),
       UpdateScanner::STATE_COMPLETED, UpdateScanner::ERROR_NONE, "", "st.bin.part", body},
      // A leftover of a file the list no longer names.
      {"stale of another file", Offer("o.bin", 1, body), plant("gone.dat.part", "junk"),
       UpdateScanner::STATE_COMPLETED, UpdateScanner::ERROR_NONE, "", "o.bin.part", body, true,
       "Removed an unfinished download: gone.dat.part"},
      {"full disk", Offer("f.bin", 1, Bytes(70000, 'f')),
       [](PartWatcher&, platform::FaultEnv& e) {
         // The download is 70000 bytes, so the write that fails with ENOSPC comes partway through
         // the transfer.
         e.Fail(platform::EnvCall::Write, ENOSPC, "*f.bin.part", 1, 0);
       },
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_INVALID_SIZE,
       "\tCannot write the download: " +
           platform::Status::FromSystem(platform::ErrnoError(ENOSPC), "f.bin.part").Text(),
       "", "", false},
      {"cannot be made", Offer("m.bin", 1, body),
       [](PartWatcher&, platform::FaultEnv& e) {
         // The ".part" cannot be opened, so the failure is reported as a download failure and no
         // piece is ever received.
         e.Fail(platform::EnvCall::Open, EACCES, "*m.bin.part");
       },
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_DOWNLOAD,
       "[DEMO] m.bin file download failed. Cannot write the download: " +
           platform::Status::FromSystem(platform::ErrnoError(EACCES), "m.bin.part").Text(),
       "", "", false},
  };
  for (const Case& c : cases) {
    RecordingLog caseLog;
    PartWatcher watcher;
    // Clearing the rules keeps a fault from one case, such as the full disk, from reaching the
    // next.
    env.ClearRules();
    scanner.Reset();
    // setUp runs after Reset and before the run starts, so planted leftovers and fault rules are
    // already in place when the download begins.
    if (c.setUp) c.setUp(watcher, env);
    scanner.SetLoggingHandler(&caseLog);
    scanner.SetDownloadHandler(&watcher);
    scanner.SetServerList("DEMO", {mirror.HostText() + "/patch"});
    scanner.Step().AddFileEntry(c.entry);
    EXPECT_EQ(Run(), c.state) << c.name << "\n" << caseLog.Dump();
    EXPECT_EQ(scanner.GetProgress().error, c.error) << c.name;
    if (!c.logLine.empty()) {
      EXPECT_TRUE(caseLog.Has(3, c.logLine)) << c.name << "\n" << caseLog.Dump();
    }
    if (!c.noteLine.empty()) {
      EXPECT_TRUE(caseLog.Has(2, c.noteLine)) << c.name << "\n" << caseLog.Dump();
    }
    std::lock_guard<std::mutex> lock(watcher.mutex);
    if (c.appliedFrom.empty()) {
      EXPECT_TRUE(watcher.applied.empty()) << c.name;
    } else {
      // The handler read from exactly one ".part", named as the case expects; a nested or climbing
      // target name is flattened into one file name.
      EXPECT_EQ(watcher.partPaths, std::vector<std::string>{c.appliedFrom}) << c.name;
      ASSERT_EQ(watcher.applied.size(), 1u) << c.name;
      EXPECT_EQ(watcher.applied[0].data, c.appliedData) << c.name;
      // The ".part" held exactly the applied bytes, so a larger stale leftover was cut to the
      // body's 300 bytes.
      EXPECT_TRUE(watcher.partSizeMismatches.empty()) << c.name;
    }
    // The bytes went to disk as they came (every received piece but a refused one).
    if (c.piecesOnDisk) {
      EXPECT_GT(watcher.piecesOnDisk, 0) << c.name;
    }
    // The game folder must be empty after every case: no ".part" survives, whether the run made it
    // or it was planted.
    std::vector<std::string> left;
    for (const auto& f : fs::directory_iterator(gameFolder())) left.push_back(f.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
  }
}

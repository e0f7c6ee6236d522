// The download run against a real HTTP mirror (python http.server on 127.0.0.1): skipped
// entries, size and checksum failures, over-long bodies, continueOnError, resuming, and what the
// download handler is handed.
#include <gtest/gtest.h>

#include "patch/update_scanner.h"
#include "tests/e2e/scanner_mirror_fixture.h"

using namespace patch;

using namespace scanner_test;

namespace {

class DownloadRunTest : public ScannerMirrorTest {
 protected:
  void SetUp() override {
    ScannerMirrorTest::SetUp();
    if (HasFatalFailure()) return;
    scanner.SetServerList("DEMO", {mirror.HostText() + "/patch/"});
    scanner.SetServerList("DEMO_LOCAL", {mirror.HostText() + "/local"});
    MainVersion = LauncherVersion = LocalVersion = -1;
  }

  // Puts `bytes` on the mirror under patch/<version>/<name> and lists it with the announced
  // size and checksum (the real ones unless given).
  PatchFileEntry Offer(const std::string& name, int32_t version, const std::string& bytes,
                       int32_t announced = -1, std::string checksum = {}) {
    PatchFileEntry e = Listed(name, version, bytes);
    e.size = int32_t(bytes.size()) * 2;
    e.checksum = "0000FFFF";
    if (announced >= 0) e.downloadSize = announced;
    if (!checksum.empty()) e.downloadChecksum = checksum;
    return e;
  }

  UpdateScanner::ScannerState Run() {
    StatusPoller poller(scanner);
    scanner.StartDownload();
    const UpdateScanner::ScannerState end = WaitUntilIdle(scanner, 60000);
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
  PatchFileEntry launcherSkip = Offer("Patcher.exe", 20, "x");
  launcherSkip.skip = 1;
  PatchFileEntry localSkip = Offer("loc.bin", 7, "y");
  localSkip.appName = "DEMO_LOCAL";
  localSkip.local = 1;
  localSkip.skip = 1;
  PatchFileEntry recoverySkip = Offer("r.bin", 99, "z");
  recoverySkip.recovery = 1;
  recoverySkip.skip = 1;
  ea.local = 0;
  scanner.Step().AddFileEntry(ea);
  scanner.Step().AddFileEntry(old);
  scanner.Step().AddFileEntry(eb);  // supersedes old
  scanner.Step().AddFileEntry(launcherSkip);
  scanner.Step().AddFileEntry(localSkip);
  scanner.Step().AddFileEntry(recoverySkip);  // the last entry is a skipped one

  EXPECT_EQ(Run(), UpdateScanner::STATE_COMPLETED) << log.Dump();
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_NONE);
  EXPECT_EQ(AppliedNames(), (std::vector<std::string>{"data/a.bin", "data/b.bin"}));
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.applied[0].data, a);
    EXPECT_EQ(handler.applied[0].version, 13);
    EXPECT_EQ(handler.applied[0].checksum, "0000FFFF");
    EXPECT_EQ(handler.applied[0].size, 140000);
    EXPECT_EQ(handler.applied[1].data, b);
    EXPECT_EQ(handler.begun, (std::vector<std::string>{"data/a.bin", "data/b.bin"}));
    EXPECT_EQ(handler.progressBytes, int64_t(a.size() + b.size()));
    EXPECT_EQ(handler.checked, (std::vector<std::string>{"data/a.bin|0000FFFF|140000|0",
                                                         "data/b.bin|0000FFFF|20|0"}));
    EXPECT_EQ(handler.finished, std::vector<bool>{true});
  }
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, scanner.GetProgress().totalBytes);
  EXPECT_EQ(scanner.GetProgress().fileIndex, 6);
  // Skipped entries raise their form's version; a skipped recovery entry raises nothing, and
  // applied files are the handler's business.
  EXPECT_EQ(LauncherVersion, 20);
  EXPECT_EQ(LocalVersion, 7);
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
         std::string lower = Sum(body);
         for (char& ch : lower) ch = char(std::tolower(ch));
         return Offer("l.bin", 1, body, -1, lower);
       },
       nullptr, UpdateScanner::ERROR_INVALID_FILE, ""},
      {"missing file",
       [&]() {
         PatchFileEntry e = Offer("m.bin", 1, body);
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
  for (const Case& c : cases) {
    RecordingLog caseLog;
    RecordingHandler caseHandler;
    if (c.handlerSetup) c.handlerSetup(caseHandler);
    scanner.Reset();
    scanner.SetLoggingHandler(&caseLog);
    scanner.SetDownloadHandler(&caseHandler);
    scanner.SetServerList("DEMO", {mirror.HostText() + "/patch"});
    scanner.Step().AddFileEntry(c.entry());
    scanner.SetOptions({.continueOnError = false});
    EXPECT_EQ(Run(), UpdateScanner::STATE_ERROR) << c.name << "\n" << caseLog.Dump();
    EXPECT_EQ(scanner.GetProgress().error, c.error) << c.name;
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
  scanner.Step().AddFileEntry(Offer("bad.bin", 2, Bytes(100, 'b'), 100, "00000000"));
  scanner.Step().AddFileEntry(Offer("good.bin", 2, good));
  scanner.SetOptions({.continueOnError = true});
  EXPECT_EQ(Run(), UpdateScanner::STATE_COMPLETED) << log.Dump();
  EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_NONE);
  EXPECT_EQ(AppliedNames(), std::vector<std::string>{"good.bin"});
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, 500);  // the failed file's bytes were taken back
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
  EXPECT_EQ(scanner.GetProgress().fileIndex, 1);
  EXPECT_EQ(scanner.GetCurrentFileName(), "two.bin");
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, 50);
  EXPECT_EQ(AppliedNames(), std::vector<std::string>{"one.bin"});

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
  EXPECT_EQ(scanner.GetProgress().downloadedBytes, 0);
  EXPECT_NE(log.Dump().find("3 big.bin file size after failed.(receive: "), std::string::npos)
      << log.Dump();
}

// Replies turned into the scanner's file list and server lists: the line kinds, the launcher
// file rule and the duplicate rule.
#include <gtest/gtest.h>

#include "patch/update_scanner.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/system_network.h"

using namespace patch;

namespace {

// The fixture sets the launcher name to "Patcher.exe" and its installed version to 3. The launcher
// rule compares incoming entries against these values, and the log records what ParseReply
// reports.
class ParseReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scanner.SetLoggingHandler(&log);
    scanner.SetLauncherFileName("Patcher.exe");
    // The tools name is built from the launcher name, so it must be built after
    // SetLauncherFileName. ScannerNames shows it becomes "Patcher_TOOLS.exe".
    scanner.BuildLauncherToolsName();
    // The target is edited on a local copy and then written back with SetTarget.
    ScanTarget target = scanner.target();
    target.launcherVersion = 3;
    scanner.SetTarget(target);
  }
  // at() throws on an index past the list, so a missing entry fails the test instead of reading
  // out of range.
  PatchFileEntry Entry(size_t i) { return scanner.GetFileList().at(i); }

  scanner_test::RecordingLog log;
  UpdateScanner scanner{platform::Env::Default(), test_support::SystemNetwork()};
};

}  // namespace

// The seven fields are name, version, size, checksum, download size, download checksum and URL
// path. targetName defaults to the name. totalBytes adds the download size (40), not the installed
// size (100). The log shows the count and then each command line without its LF.
TEST_F(ParseReplyTest, SevenFieldLineBecomesAnEntry) {
  scanner.Step().ParseReply("A", "Data/a.bin:5:100:0000ABCD:40:00000FA0:/patch/\n\n", true, 0, 0);
  ASSERT_EQ(scanner.GetFileCount(), 1);
  PatchFileEntry e = Entry(0);
  EXPECT_EQ(e.appName, "A");
  EXPECT_EQ(e.fileName, "Data/a.bin");
  EXPECT_EQ(e.targetName, "Data/a.bin");
  EXPECT_EQ(e.version, 5);
  EXPECT_EQ(e.size, 100);
  EXPECT_EQ(e.checksum, "0000ABCD");
  EXPECT_EQ(e.downloadSize, 40);
  EXPECT_EQ(e.downloadChecksum, "00000FA0");
  EXPECT_EQ(e.urlPath, "/patch/");
  EXPECT_EQ(e.local, 0);
  EXPECT_EQ(e.skip, 0);
  EXPECT_EQ(e.recovery, 0);
  EXPECT_EQ(scanner.GetProgress().totalBytes, 40);
  EXPECT_TRUE(log.Has(2, "Command Received. Count: 1"));
  EXPECT_TRUE(log.Has(2, "\tCommand: Data/a.bin:5:100:0000ABCD:40:00000FA0:/patch/"));
}

// Keyword lines are matched without regard to case and are recognised before fields are counted. A
// version line with seven colon-separated parts is still not an entry. Only exactly seven fields
// make an entry: empty fields vanish in the split, and quotes do not protect a colon.
TEST_F(ParseReplyTest, LineKinds) {
  const struct {
    const char* name;
    const char* line;
    int entries;
    bool continueQuery;
    std::vector<std::string> servers;
  } cases[] = {
      {"version line", "VERSION : 3", 0, false, {}},
      {"version line in lower case", "version : a:b:c:d:e:f:g", 0, false, {}},
      {"server list",
       "SERVER_LIST : 'http'm1/patch:'ftp'm2/patch",
       0,
       false,
       {"'http'm1/patch", "'ftp'm2/patch"}},
      {"server list in mixed case", "Server_List : 'http'm1", 0, false, {"'http'm1"}},
      // Escapes are consumed by the line split; a doubled backslash protects a port's colon.
      {"server with an escaped port",
       "SERVER_LIST : 'http'127.0.0.1\\\\:8000/p",
       0,
       false,
       {"'http'127.0.0.1:8000/p"}},
      {"continue", "continue ...", 0, true, {}},
      {"continue in upper case", "CONTINUE ... more", 0, true, {}},
      {"empty field gives six fields", "a.bin:1:2:00000001::00000002:/", 0, false, {}},
      {"eight fields", "a.bin:1:2:00000001:3:00000002:/:x", 0, false, {}},
      {"quoted colon inside a field", "\"a:b\":1:2:00000001:3:00000002:/", 0, false, {}},
      {"seven fields", "a.bin:1:2:00000001:3:00000002:/", 1, false, {}},
  };
  // Each case uses a fresh scanner without the fixture's launcher settings. The appended blank
  // line ends the reply.
  for (const auto& c : cases) {
    UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
    s.Step().ParseReply("A", std::string(c.line) + "\n\n", false, 0, 0);
    EXPECT_EQ(s.GetFileCount(), c.entries) << c.name;
    EXPECT_EQ(s.GetProgress().continueQuery, c.continueQuery) << c.name;
    EXPECT_EQ(s.GetServerList("A"), c.servers) << c.name;
  }
}

// A new SERVER_LIST replaces the form's list. A list whose items are all empty is ignored, so
// "'http'one" survives. Lists are kept per form, so A_TOOLS stays empty.
TEST_F(ParseReplyTest, ServerListReplacesAndIgnoresEmpty) {
  scanner.Step().ParseReply("A", "SERVER_LIST : 'http'one\n\n", false, 0, 0);
  scanner.Step().ParseReply("A", "SERVER_LIST : ::\n\n", false, 0, 0);
  EXPECT_EQ(scanner.GetServerList("A"), std::vector<std::string>{"'http'one"});
  scanner.Step().ParseReply("A", "SERVER_LIST : 'http'two\n\n", false, 0, 0);
  EXPECT_EQ(scanner.GetServerList("A"), std::vector<std::string>{"'http'two"});
  EXPECT_TRUE(scanner.GetServerList("A_TOOLS").empty());
}

// The rule, as the cases show, works on a later entry with the same name. If it is local, it
// always wins. Otherwise it wins when its version is greater than or equal to the earlier one's,
// compared as signed numbers. The loser is marked skip.
TEST_F(ParseReplyTest, DuplicateRule) {
  struct Offer {
    const char* form;
    int32_t version;
    int32_t local;
  };
  const struct {
    const char* name;
    std::vector<Offer> offers;
    std::vector<int> skips;
  } cases[] = {
      {"local wins over a newer main",
       {{"A_TOOLS", 3, 0}, {"A", 5, 0}, {"A_LOCAL", 4, 1}},
       {1, 1, 0}},
      {"main wins over tools when newer", {{"A_TOOLS", 3, 0}, {"A", 5, 0}}, {1, 0}},
      {"main wins over tools when equal", {{"A_TOOLS", 5, 0}, {"A", 5, 0}}, {1, 0}},
      {"older main loses", {{"A_TOOLS", 5, 0}, {"A", 3, 0}}, {0, 1}},
      {"local wins even when older", {{"A", 9, 0}, {"A_LOCAL", 1, 1}}, {1, 0}},
      {"main after local: equal version wins", {{"A_LOCAL", 4, 1}, {"A", 4, 0}}, {1, 0}},
      {"main after local: older loses", {{"A_LOCAL", 4, 1}, {"A", 3, 0}}, {0, 1}},
      {"negative versions compare signed", {{"A", -1, 0}, {"A_TOOLS", -5, 0}}, {0, 1}},
  };
  for (const auto& c : cases) {
    UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
    for (const Offer& o : c.offers) {
      // Entries go straight to AddFileEntry, without parsing a reply. The equal download sizes of
      // 10 make the expected total easy to state.
      PatchFileEntry e;
      e.appName = o.form;
      e.fileName = e.targetName = "data/x.bin";
      e.version = o.version;
      e.local = o.local;
      e.downloadSize = 10;
      s.Step().AddFileEntry(e);
    }
    std::vector<int> skips;
    for (const PatchFileEntry& e : s.GetFileList()) skips.push_back(e.skip);
    EXPECT_EQ(skips, c.skips) << c.name;
    // Skipped entries stay in the list and in the total.
    EXPECT_EQ(s.GetProgress().totalBytes, int32_t(10 * c.offers.size())) << c.name;
  }
}

// Names compare case-sensitively, so "d/x.bin" and "D/X.BIN" are both kept. Next, a local version
// 4 beats the earlier version 5 and logs "new file select". Then a non-local version 3 loses to
// that local version 4: the newcomer, entry 3, is skipped and "old file select" is logged.
TEST_F(ParseReplyTest, DuplicateRuleIsCaseSensitiveAndLogged) {
  scanner.Step().ParseReply(
      "A", "d/x.bin:5:1:00000001:2:00000003:/\nD/X.BIN:5:1:00000001:2:00000003:/\n\n", false, 0, 0);
  EXPECT_EQ(Entry(0).skip, 0);
  EXPECT_EQ(Entry(1).skip, 0);
  scanner.Step().ParseReply("A_LOCAL", "d/x.bin:4:1:00000001:2:00000003:/\n\n", false, 1, 0);
  EXPECT_EQ(Entry(0).skip, 1);
  EXPECT_TRUE(log.Has(2,
                      "new file select. old file pass. d/x.bin, old: local(0), version(5) new: "
                      "local(1), version(4)"));
  scanner.Step().ParseReply("A", "d/x.bin:3:1:00000001:2:00000003:/\n\n", false, 0, 0);
  EXPECT_EQ(Entry(2).skip, 0);
  EXPECT_EQ(Entry(3).skip, 1);
  EXPECT_TRUE(log.Has(2,
                      "old file select. new file pass. d/x.bin, old: local(1), version(4) new: "
                      "local(0), version(3)"));
}

// Each entry is compared with every earlier one of its name; a peer that repeats one name up to
// the list bound must not make that quadratic.
TEST_F(ParseReplyTest, OneNameRepeatedKeepsABoundedNumberOfEntries) {
  // The reply has kMaxListLines - 1 lines of d/x.bin with versions 0, 1, 2 and so on, then one
  // d/y.bin, so it stays within the reply's line bound.
  std::string reply;
  for (size_t i = 0; i + 1 < kMaxListLines; ++i) {
    reply += "d/x.bin:" + std::to_string(i) + ":1:00000001:2:00000003:/\n";
  }
  reply += "d/y.bin:1:1:00000001:2:00000003:/\n";
  scanner.Step().ParseReply("A", reply, false, 0, 0);

  const std::vector<PatchFileEntry> list = scanner.GetFileList();
  // Only the first kMaxEntriesPerFileName lines of d/x.bin are kept, and later ones are dropped
  // before the duplicate rule. d/y.bin makes one more.
  ASSERT_EQ(list.size(), kMaxEntriesPerFileName + 1);
  // The kept ones went through the duplicate rule: the newest supersedes all before it.
  for (size_t i = 0; i + 1 < kMaxEntriesPerFileName; ++i) EXPECT_EQ(list[i].skip, 1) << i;
  // Versions rise with the line index, so the last kept entry has version kMaxEntriesPerFileName -
  // 1 and wins over all earlier ones.
  EXPECT_EQ(list[kMaxEntriesPerFileName - 1].skip, 0);
  EXPECT_EQ(list[kMaxEntriesPerFileName - 1].version, int32_t(kMaxEntriesPerFileName - 1));
  // Another name after them is added as usual.
  EXPECT_EQ(list.back().fileName, "d/y.bin");
  EXPECT_EQ(list.back().skip, 0);
  // Dropped lines add nothing to the total. Kept entries count 2 bytes each, whether they are
  // skipped or not.
  EXPECT_EQ(scanner.GetProgress().totalBytes, int32_t(2 * list.size()));
  // The overflow is logged once per name, not once per dropped line.
  EXPECT_EQ(log.Count("Too many entries of one file. Name: d/x.bin, Count: " +
                      std::to_string(kMaxEntriesPerFileName)),
            1);

  // Emptying the list for a launcher update forgets the names too.
  scanner.Step().ParseReply("A", "Patcher.exe:4:1:00000001:2:00000003:/\n", true, 0, 0);
  // While launcherUpdate is set, later file lines are ignored (see LauncherFileRule), so the flag
  // is cleared to let the next reply add entries.
  scanner.progress().SetLauncherUpdate(false);
  scanner.Step().ParseReply("A", "d/x.bin:1:1:00000001:2:00000003:/\n", false, 0, 0);
  // This gives two entries, the launcher and a new d/x.bin. The new one is kept unskipped, which
  // shows both the per-name count and the earlier names were cleared.
  ASSERT_EQ(scanner.GetFileCount(), 2);
  EXPECT_EQ(Entry(1).fileName, "d/x.bin");
  EXPECT_EQ(Entry(1).skip, 0);
}

// Launcher names, and the tools name built from them, are matched without regard to case. A
// version at or below the installed 3 is dropped. A newer one sets launcherUpdate and takes the
// configured name as targetName. The last case's total is 10 + 20 + 30 + 5 = 65.
TEST_F(ParseReplyTest, LauncherFileRule) {
  const std::string three =
      "a:1:1:00000001:10:00000001:/\nb:1:1:00000001:20:00000001:/\nc:1:1:00000001:30:00000001:/\n";
  const struct {
    const char* name;
    std::string reply;
    bool clearOnLauncher;
    std::vector<std::string> files;  // fileName>targetName
    bool launcherUpdate;
    int32_t total;
  } cases[] = {
      {"installed launcher version is dropped",
       "patcher.EXE:3:1:00000001:5:00000001:/\n",
       true,
       {},
       false,
       0},
      {"older launcher is dropped", "Patcher.exe:2:1:00000001:5:00000001:/\n", true, {}, false, 0},
      {"newer launcher after three files clears them",
       three + "PATCHER.exe:4:1:00000001:5:00000001:/\nd:1:1:00000001:7:00000001:/\n",
       true,
       {"PATCHER.exe>Patcher.exe"},
       true,
       5},
      {"tools name is the launcher too",
       "patcher_tools.exe:4:1:00000001:5:00000001:/\n",
       true,
       {"patcher_tools.exe>Patcher.exe"},
       true,
       5},
      {"tools reply keeps earlier files and ignores later ones",
       three + "Patcher.exe:4:1:00000001:5:00000001:/\nd:1:1:00000001:7:00000001:/\n",
       false,
       {"a>a", "b>b", "c>c", "Patcher.exe>Patcher.exe"},
       true,
       65},
  };
  for (const auto& c : cases) {
    UpdateScanner s{platform::Env::Default(), test_support::SystemNetwork()};
    s.SetLauncherFileName("Patcher.exe");
    s.BuildLauncherToolsName();
    ScanTarget target = s.target();
    target.launcherVersion = 3;
    s.SetTarget(target);
    // A server list and a continue line are added after each reply to show whether the lines after
    // the launcher entry were still read.
    s.Step().ParseReply("A", c.reply + "SERVER_LIST : 'http'late\ncontinue ...\n\n",
                        c.clearOnLauncher, 0, 0);
    std::vector<std::string> files;
    for (const PatchFileEntry& e : s.GetFileList())
      files.push_back(e.fileName + ">" + e.targetName);
    EXPECT_EQ(files, c.files) << c.name;
    EXPECT_EQ(s.GetProgress().launcherUpdate, c.launcherUpdate) << c.name;
    EXPECT_EQ(s.GetProgress().totalBytes, c.total) << c.name;
    // With clearOnLauncher a newer launcher ends the reply; without it the rest is still read.
    const bool restRead = !(c.launcherUpdate && c.clearOnLauncher);
    EXPECT_EQ(s.GetProgress().continueQuery, restRead) << c.name;
    EXPECT_EQ(s.GetServerList("A").size(), restRead ? 1u : 0u) << c.name;
  }
}

// OnFileEntry receives each parsed entry's fields, including the local flag passed to ParseReply,
// before the entry is appended. So the count seen inside the callback is 0 for the first line and
// 1 for the second.
TEST_F(ParseReplyTest, ListenerSeesEveryEntryBeforeItIsAppended) {
  struct Listener : PatchInfoListener {
    void OnQueryBegin() override {}
    void OnFileEntry(const std::string& fileName, const std::string& urlPath, int32_t version,
                     int32_t downloadSize, const std::string& checksum, int32_t size,
                     int32_t local) override {
      seen.push_back(fileName + "," + urlPath + "," + std::to_string(version) + "," +
                     std::to_string(downloadSize) + "," + checksum + "," + std::to_string(size) +
                     "," + std::to_string(local) + " count " +
                     std::to_string(scanner->GetFileCount()));
    }
    void OnQueryEnd() override {}
    UpdateScanner* scanner = nullptr;
    std::vector<std::string> seen;
  } listener;
  // The listener keeps the scanner so it can read the file count from inside the callback.
  listener.scanner = &scanner;
  scanner.SetListener(&listener);
  scanner.Step().ParseReply(
      "A_LOCAL", "x:2:3:0000000A:4:0000000B:/u/\nx:1:3:0000000A:4:0000000B:/u/\n\n", false, 1, 0);
  EXPECT_EQ(listener.seen, (std::vector<std::string>{"x,/u/,2,4,0000000A,3,1 count 0",
                                                     "x,/u/,1,4,0000000A,3,1 count 1"}));
}

// "_TOOLS" is inserted before the last dot. A name with no dot, a name that is only an extension,
// or an empty name leaves the earlier value as it was. A trailing dot gives "a_TOOLS.".
TEST(ScannerNames, LauncherToolsName) {
  const struct {
    const char* launcher;
    const char* before;
    const char* after;
  } cases[] = {
      {"Patcher.exe", "", "Patcher_TOOLS.exe"},
      {"my.launcher.bin", "", "my.launcher_TOOLS.bin"},
      {"Patcher", "old", "old"},
      {".exe", "old", "old"},
      {"", "old", "old"},
      {"a.", "", "a_TOOLS."},
  };
  for (const auto& c : cases) {
    ScanTarget target;
    target.launcherFileName = c.launcher;
    target.launcherToolsName = c.before;
    target.BuildLauncherToolsName();
    EXPECT_EQ(target.launcherToolsName, c.after) << c.launcher;
  }
}

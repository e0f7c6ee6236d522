#include "apply/update_applier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apply/game_path.h"
#include "apply/archive_slot.h"
#include "apply/file_replace.h"
#include "apply/version_stamps.h"
#include "patch/checksum.h"
#include "patch/run_reporter.h"
#include "platform/ascii_text.h"
#include "platform/process.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"
#include "storage/packed_archive.h"
#include "storage/repacking.h"
#include "tests/apply/apply_fixture.h"
#include "tests/platform/system_numbers.h"
#include "tests/support/system_network.h"

using platform::EnvCall;

using namespace apply;
using namespace patch;
using namespace storage;

namespace {

// Stands in for the launcher's error box: what a run reports, as the player reads it (only a
// failure with a system error number is shown, as the launcher's box does).
class ToldByRuns : public patch::RunReporter {
 public:
  void ShowFailure(const platform::Status& failure) override { Add(failure); }
  void ShowStorageError(const platform::Status& failure) override { Add(failure); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(texts_, {});
  }

 private:
  void Add(const platform::Status& failure) {
    if (failure.error().code == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(failure.Text());
  }
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// What the release builder hands the mirrors for a packed file, and what the server announces.
struct Packed {
  std::string block;
  std::string checksum;  // over the scrambled form
  int32_t size;
};

Packed MakePacked(const std::string& content) {
  std::string scrambled = content;
  storage::ScrambleContent(reinterpret_cast<uint8_t*>(scrambled.data()), scrambled.size());
  return {storage::CompressBlock(content), MakeChecksum(scrambled.data(), scrambled.size()),
          static_cast<int32_t>(content.size())};
}

// A download the applier refuses: its answer and the line it logs.
struct RefusedDownload {
  const char* what;
  std::string data;
  std::string checksum;
  int32_t size;
  int32_t result;
  const char* line;
};

std::string Scrambled(std::string content) {
  storage::ScrambleContent(reinterpret_cast<uint8_t*>(content.data()), content.size());
  return content;
}

std::string Sum(const std::string& bytes) { return MakeChecksum(bytes.data(), bytes.size()); }

// The download in memory (ApplyFile), or waiting in a file beside nothing the test looks at
// (ApplyDownloadedFile): every case holds for both.
enum class ApplyForm { Memory, File };

class UpdateApplierTest : public WorkingDirTest, public ::testing::WithParamInterface<ApplyForm> {
 protected:
  void SetUp() override {
    WorkingDirTest::SetUp();
    scanner_.SetLoggingHandler(&log_);
    handler_.log = &scanner_;
    handler_.tell = [this](const platform::Status& failure, const std::string& sentence) {
      std::lock_guard<std::mutex> lock(toldMutex_);
      told_.push_back(sentence.empty() ? Told(failure) : sentence);
    };
    handler_.launcherFileName = "virelda-launcher";
    SetGamePath("./");
    MainVersion = -1;
    LauncherVersion = -1;
    LocalVersion = -1;
    LauncherUpdated = false;
    handler_.Init();
  }
  void TearDown() override {
    DestroySharedArchive();
    SetGamePath("./");
    WorkingDirTest::TearDown();
  }

  // The download's file, written anew; beside nothing the test looks at.
  std::string WritePart(const std::string& data) {
    const std::string part = downloads_.path() + "/download.part";
    std::filesystem::remove(part);
    std::ofstream(part, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    return part;
  }
  int32_t Apply(const std::string& name, const std::string& data, const std::string& checksum,
                int32_t size, int32_t local = 0, bool recovery = false, int32_t version = 5) {
    if (GetParam() == ApplyForm::File) {
      return handler_.ApplyDownloadedFile(name, version, WritePart(data), data.size(), checksum,
                                          size, local, recovery);
    }
    return handler_.ApplyFile(name, version, reinterpret_cast<const uint8_t*>(data.data()),
                              data.size(), checksum, size, local, recovery);
  }
  int32_t ApplyPacked(const std::string& name, const std::string& content, int32_t version = 5) {
    const Packed packed = MakePacked(content);
    return Apply(name, packed.block, packed.checksum, packed.size, 0, false, version);
  }
  std::string Check(const std::string& name, const std::string& checksum, int32_t size,
                    bool packedOnly = false) {
    std::string result;
    const bool ok = handler_.CheckFile(name, checksum, size, packedOnly, result);
    EXPECT_EQ(ok, result == "ok" || result == "packed only pass") << result;
    return result;
  }
  // The stored bytes of an archive entry, as they are on disk (a block would be unpacked).
  std::string ArchiveEntry(const std::string& name) {
    PackedArchive* archive = SharedArchive();
    if (!archive || !archive->Exists(name)) return "<absent>";
    std::unique_ptr<Stream> file = archive->Open(name, OpenMode::Read);
    std::string bytes(file->GetSize(), '\0');
    file->Read(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
  }

  test_support::TempDir downloads_{"virelda-downloads"};
  RecordingLog log_;
  UpdateScanner scanner_{platform::Env::Default(), test_support::SystemNetwork()};
  UpdateApplier handler_{env_};
  std::mutex toldMutex_;
  std::vector<std::string> told_;  // what the player was told, as read
  std::vector<std::string> TakeTold() {
    std::lock_guard<std::mutex> lock(toldMutex_);
    return std::exchange(told_, {});
  }
};

TEST_P(UpdateApplierTest, PackedFilesGoIntoTheArchiveInTheirStoredForm) {
  struct Case {
    std::string name;  // as the server sends it
    bool storedScrambled;
  } cases[] = {
      {"data/a.bin", false},
      {storage::EncodeName("menu.txt"), false},
      {storage::EncodeName("stone.dds"), true},
      {"models/Rock.NX3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "content of " + c.name + std::string(300, 'x');
    ASSERT_EQ(ApplyPacked(c.name, content), 0);
    EXPECT_EQ(ArchiveEntry(c.name), c.storedScrambled ? Scrambled(content) : content);
    const Packed packed = MakePacked(content);
    EXPECT_EQ(Check(c.name, packed.checksum, packed.size), "ok");
    EXPECT_EQ(Check(c.name, packed.checksum, 0), "ok");  // 0 skips the size test
    EXPECT_EQ(Check(c.name, packed.checksum, packed.size + 1), "size failed");
    EXPECT_EQ(Check(c.name, Sum(content + "?"), packed.size), "checksum failed");
  }
  // A second store of the same name replaces the entry.
  ASSERT_EQ(ApplyPacked("data/a.bin", "second"), 0);
  EXPECT_EQ(ArchiveEntry("data/a.bin"), "second");
}

// Entries kept as compressed blocks (a compressing repack writes them) are checked by their
// content, the same as plain ones; a damaged block never passes.
TEST_P(UpdateApplierTest, CompressedEntriesAreCheckedByTheirContent) {
  struct Case {
    std::string name;
    bool storedScrambled;
  } cases[] = {
      {"data/c.bin", false},
      {storage::EncodeName("stone.dds"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "compressed " + c.name + std::string(5000, 'z');
    const std::string stored = c.storedScrambled ? Scrambled(content) : content;
    PackedArchive* archive = SharedArchive();
    std::unique_ptr<Stream> writer = archive->Open(c.name, OpenMode::Write);
    const std::string block = storage::CompressBlock(stored);
    ASSERT_TRUE(
        archive->Commit(writer.get(), static_cast<uint32_t>(block.size()), block.data()).ok());
    writer.reset();
    const Packed packed = MakePacked(content);
    EXPECT_EQ(Check(c.name, packed.checksum, packed.size), "ok");
    EXPECT_EQ(Check(c.name, packed.checksum, packed.size - 1), "size failed");
    EXPECT_EQ(Check(c.name, Sum(stored), 0), c.storedScrambled ? "ok" : "checksum failed");

    std::string damaged = block;
    damaged[20] = static_cast<char>(damaged[20] ^ 0x55);
    writer = archive->Open(c.name, OpenMode::Write);
    ASSERT_TRUE(
        archive->Commit(writer.get(), static_cast<uint32_t>(damaged.size()), damaged.data()).ok());
    writer.reset();
    EXPECT_NE(Check(c.name, packed.checksum, packed.size), "ok");
  }
}

// Files larger than one read piece of the check, of a length that is no multiple of it: every
// piece is summed in its own place of the scrambling key, and a byte changed in a later piece is
// found.
TEST_P(UpdateApplierTest, LargeFilesAreCheckedAcrossReadPieces) {
  std::string content(600 * 1024 + 77, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 2654435761u) >> 11);
  struct Case {
    std::string name;    // as the server sends it
    std::string stored;  // where the file lies ("" for the archive)
    std::string checksum;
  } cases[] = {
      {"data/big.bin", "", MakePacked(content).checksum},
      {"music/big.mp3", "Resource/music/big.mp3", Sum(Scrambled(content))},
      {"big.dll", "big.dll", Sum(content)},
  };
  const int32_t size = static_cast<int32_t>(content.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored.empty()) {
      ASSERT_EQ(ApplyPacked(c.name, content), 0);
    } else {
      std::filesystem::create_directories(std::filesystem::path(c.stored).parent_path().empty()
                                              ? std::filesystem::path(".")
                                              : std::filesystem::path(c.stored).parent_path());
      Write(c.stored, c.name == "big.dll" ? content : Scrambled(content));
    }
    EXPECT_EQ(Check(c.name, c.checksum, size), "ok");
    std::string changed = content;
    changed[500 * 1024] = static_cast<char>(changed[500 * 1024] + 1);
    if (c.stored.empty()) {
      ASSERT_EQ(ApplyPacked(c.name, changed), 0);
    } else {
      Write(c.stored, c.name == "big.dll" ? changed : Scrambled(changed));
    }
    EXPECT_EQ(Check(c.name, c.checksum, size), "checksum failed");
  }
}

TEST_P(UpdateApplierTest, LooseResourcesAreWrittenScrambledUnderResource) {
  struct Case {
    std::string gamePath;
    std::string name;
    std::string expectedPath;
  } cases[] = {
      {"./", storage::EncodeName("theme.mp3"), "Resource/" + storage::EncodeName("theme.mp3")},
      {"./", "sound/step.RAW", "Resource/sound/step.RAW"},
      {dir_ + "/game", "bgm.mp3", "game/Resource/bgm.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetGamePath(c.gamePath);
    const std::string content = "music " + c.name + std::string(400, 'm');
    ASSERT_EQ(ApplyPacked(c.name, content), 0);
    EXPECT_EQ(Read(c.expectedPath), Scrambled(content));
    EXPECT_EQ(ArchiveEntry(c.name), "<absent>");  // never enters the archive
    const Packed packed = MakePacked(content);
    EXPECT_EQ(Check(c.name, packed.checksum, packed.size), "ok");
    std::filesystem::remove(c.expectedPath);
    EXPECT_EQ(Check(c.name, packed.checksum, packed.size), "raw file cannot found");
  }
  // An empty mp3 is written empty and passes its check.
  SetGamePath("./");
  ASSERT_EQ(ApplyPacked("silence.mp3", ""), 0);
  EXPECT_EQ(Read("Resource/silence.mp3"), "");
  EXPECT_EQ(Check("silence.mp3", "00000000", 0), "ok");
}

TEST_P(UpdateApplierTest, NativeFilesAreWrittenAsDownloadedAndReplacedThroughSiblings) {
  SetGamePath(dir_ + "/game/");
  Write("game/x.dll", "old library");
  const std::string bytes = std::string("MZ\x00\x01 new library", 17);
  // No decompression and no checksum test in ApplyFile: the scanner checks afterwards.
  ASSERT_EQ(Apply("x.dll", bytes, "WRONGSUM", static_cast<int32_t>(bytes.size())), 0);
  EXPECT_EQ(Read("game/x.dll"), bytes);
  EXPECT_EQ(AllFiles(), (std::vector<std::string>{"game/x.dll"}));
  EXPECT_EQ(MainVersion, 5);
  EXPECT_EQ(Check("x.dll", Sum(bytes), static_cast<int32_t>(bytes.size())), "ok");  // never XOR-ed
  EXPECT_EQ(Check("x.dll", Sum(bytes), 3), "size failed");
  EXPECT_EQ(Check("x.dll", "00000000", 0), "checksum failed");
  EXPECT_EQ(Check("x.dll", "00000000", 0, true), "packed only pass");
  EXPECT_EQ(Check("y.dll", "00000000", 0), "root file cannot found");
  // The first file of a new folder.
  ASSERT_EQ(Apply("tools/new.exe", "tool", "IGNORED", 4), 0);
  EXPECT_EQ(Read("game/tools/new.exe"), "tool");
  EXPECT_EQ(Check("tools/new.exe", Sum("tool"), 4), "ok");
}

TEST_P(UpdateApplierTest, HackShieldAndMilesFilesMoveIntoTheirFolders) {
  Write("HackShield/EhSvc.dll", "older copy");
  ASSERT_EQ(chmod("HackShield/EhSvc.dll", 0444), 0);  // reset before the move replaces it
  ASSERT_EQ(Apply("EhSvc.dll", "guard v2", "IGNORED", 8), 0);
  ASSERT_EQ(Apply("mssogg.asi", "ogg codec", "IGNORED", 9), 0);
  EXPECT_EQ(Read("HackShield/EhSvc.dll"), "guard v2");
  EXPECT_EQ(Read("Redist/mssogg.asi"), "ogg codec");
  EXPECT_EQ(AllFiles(), (std::vector<std::string>{"HackShield/EhSvc.dll", "Redist/mssogg.asi"}));

  // HackShield files are checked for presence in their folder; Miles files by content there.
  EXPECT_EQ(Check("EhSvc.dll", "ANYTHING", 0), "ok");
  EXPECT_EQ(Check("mssogg.asi", Sum("ogg codec"), 9), "ok");
  EXPECT_EQ(Check("mssogg.asi", Sum("other"), 0), "checksum failed");
  std::filesystem::remove("HackShield/EhSvc.dll");
  std::filesystem::remove("Redist/mssogg.asi");
  Write("EhSvc.dll", "in the working directory only");
  Write("mssogg.asi", "ogg codec");
  EXPECT_EQ(Check("EhSvc.dll", "ANYTHING", 0), "root file cannot found");
  EXPECT_EQ(Check("mssogg.asi", Sum("ogg codec"), 9), "root file cannot found");
}

TEST_P(UpdateApplierTest, LauncherFileReplacesItselfAndRaisesItsVersion) {
  Write("virelda-launcher", "running launcher");
  ASSERT_EQ(Apply("Virelda-Launcher", "launcher v9", "IGNORED", 11, 0, /*recovery=*/true, 9), 0);
  EXPECT_TRUE(LauncherUpdated);
  EXPECT_EQ(LauncherVersion, 9);  // also for a recovery entry
  EXPECT_EQ(MainVersion, -1);
  EXPECT_EQ(Read("virelda-launcher"), "launcher v9");
  EXPECT_EQ(AllFiles(), std::vector<std::string>{"virelda-launcher"});
  EXPECT_EQ(Check("virelda-launcher", Sum("launcher v9"), 11), "ok");
  // Launcher and native files are written as downloaded: an announced size either way off the
  // download is a damaged file, and nothing is written.
  for (const char* name : {"virelda-launcher", "x.dll"}) {
    for (int32_t size : {100, 4, 0}) {
      EXPECT_EQ(Apply(name, "short", "IGNORED", size), 7) << name << " " << size;
      EXPECT_TRUE(
          log_.Contains(std::string("3 ") + name +
                        " file original size failed.(org: 5, rece: " + std::to_string(size) + ")"))
          << log_.Dump();
    }
  }
  EXPECT_EQ(Read("virelda-launcher"), "launcher v9");
  EXPECT_EQ(AllFiles(), std::vector<std::string>{"virelda-launcher"});
}

TEST_P(UpdateApplierTest, PendingVersionsFollowLocalAndRecoveryFlags) {
  struct Case {
    int32_t local;
    bool recovery;
    int32_t main;
    int32_t localVersion;
  } cases[] = {{0, false, 7, -1}, {1, false, -1, 7}, {0, true, -1, -1}, {1, true, -1, -1}};
  for (const auto& c : cases) {
    MainVersion = -1;
    LocalVersion = -1;
    const Packed packed = MakePacked("abc");
    ASSERT_EQ(Apply("v.txt", packed.block, packed.checksum, packed.size, c.local, c.recovery, 7),
              0);
    EXPECT_EQ(MainVersion, c.main);
    EXPECT_EQ(LocalVersion, c.localVersion);
  }
  // Versions are raised before the file is applied, whatever the outcome, and never lowered.
  MainVersion = 9;
  EXPECT_EQ(Apply("w.txt", "not a block", "00000000", 3, 0, false, 12), 7);
  EXPECT_EQ(MainVersion, 12);
  EXPECT_EQ(ApplyPacked("w.txt", "abc", 4), 0);
  EXPECT_EQ(MainVersion, 12);
}

TEST_P(UpdateApplierTest, RefusesBadBlocksAndChecksums) {
  const Packed good = MakePacked(std::string(1000, 'q'));
  std::string damaged = good.block;
  damaged[20] ^= 0x55;
  std::string huge = good.block;  // announces 4 GiB - 1
  std::memset(huge.data() + 5, 0xFF, 4);
  std::string huge2 = good.block;  // announces 2 GiB: no larger than an int, still implausible
  const uint32_t twoGiB = 0x80000000u;
  std::memcpy(huge2.data() + 5, &twoGiB, 4);
  const RefusedDownload cases[] = {
      {"entry announces 999", good.block, good.checksum, 999, 7,
       "3 t.txt file original size failed.(org: 1000, rece: 999)"},
      {"damaged stream", damaged, good.checksum, 1000, 7, "3 t.txt file uncompress failed."},
      {"not a block", "plain bytes, no header", good.checksum, 22, 7,
       "3 t.txt file uncompress failed."},
      {"header only", good.block.substr(0, 13), good.checksum, 1000, 7,
       "3 t.txt file uncompress failed."},
      {"4 GiB", huge, good.checksum, 1000, 7, "3 t.txt file uncompress failed."},
      {"2 GiB", huge2, good.checksum, INT32_MAX, 7, "3 t.txt file uncompress failed."},
      {"checksum", good.block, "0000ABCD", 1000, 6, "file checksum failed.(org: "},
      {"lower-case checksum", good.block,
       [&] {
         std::string s = good.checksum;
         for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return s;
       }(),
       1000, 6, "3 t.txt file checksum failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Apply("t.txt", c.data, c.checksum, c.size), c.result);
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
    EXPECT_EQ(ArchiveEntry("t.txt"), "<absent>");
  }
}

// A damaged download, in memory or in its file, is refused with the same answer and line, and
// whatever was installed under the name stays whole: an archive entry, a loose resource, a
// native file. No ".new" is left behind.
TEST_P(UpdateApplierTest, DamagedDownloadsLeaveTheInstallationWhole) {
  std::string content(300000, '\0');  // more than one inflate window, and not all alike
  uint32_t x = 3;
  for (char& ch : content) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 27);
  }
  const Packed good = MakePacked(content);
  std::string flipped = good.block;
  flipped[good.block.size() / 2] ^= 0x55;
  std::string announcesMore = good.block;
  const uint32_t more = static_cast<uint32_t>(content.size() + 1);
  std::memcpy(announcesMore.data() + 5, &more, 4);
  const RefusedDownload cases[] = {
      {"stream cut short", good.block.substr(0, good.block.size() - 100), good.checksum, good.size,
       7, "file uncompress failed."},
      {"corrupt stream", flipped, good.checksum, good.size, 7, "file uncompress failed."},
      {"yields less than announced", announcesMore, good.checksum, good.size + 1, 7,
       "file uncompress failed."},
      {"wrong checksum", good.block, "0000ABCD", good.size, 6, "file checksum failed."},
  };
  for (const char* name : {"t.txt", "music.mp3"}) {
    const bool loose = std::string(name) == "music.mp3";
    ASSERT_EQ(ApplyPacked(name, "installed"), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      EXPECT_EQ(Apply(name, c.data, c.checksum, c.size), c.result);
      EXPECT_TRUE(log_.Contains(c.line)) << c.line;
      if (loose) {
        EXPECT_EQ(Read("Resource/music.mp3"), Scrambled("installed"));
      } else {
        EXPECT_EQ(ArchiveEntry(name), "installed");
      }
      for (const std::string& file : AllFiles()) EXPECT_EQ(file.find(".new"), std::string::npos);
    }
  }
  // The same checks still let a good download through, after all those refusals.
  ASSERT_EQ(Apply("t.txt", good.block, good.checksum, good.size), 0);
  EXPECT_TRUE(ArchiveEntry("t.txt") == content);
  ASSERT_TRUE(SharedArchive()->CloseAll(true).ok());
  DestroySharedArchive();
  handler_.Init();
  EXPECT_TRUE(ArchiveEntry("t.txt") == content);
  EXPECT_TRUE(TakeTold().empty());
}

// What only a download in a file can do: end before its given size, be missing, or fail to be
// read. Cut short it is a damaged download; unreadable, the player is told why. Either way the
// installed file and archive entry stay as they were.
using PartFileApplyTest = UpdateApplierTest;  // a download in memory has all its bytes

TEST_P(PartFileApplyTest, PartFilesThatAreShortOrUnreadable) {
  const Packed good = MakePacked(std::string(5000, 'p'));
  ASSERT_EQ(ApplyPacked("t.txt", "installed"), 0);
  Write("x.dll", "old");
  const std::string part = downloads_.path() + "/download.part";
  const struct {
    const char* what;
    const char* name;
    std::string data;
    uint64_t givenSize;  // more than the file holds: it ends early
    std::optional<platform::FaultRule> fault;
    bool removed;  // the file is not there at all
    int32_t result;
    const char* line;
    std::string told;  // the path after the reason, "" for nothing told
  } cases[] = {
      {"packed, file shorter than its size",
       "t.txt",
       good.block,
       good.block.size() + 10,
       {},
       false,
       7,
       "3 t.txt file uncompress failed.",
       ""},
      {"native, file shorter than its size",
       "x.dll",
       "new",
       4,
       {},
       false,
       7,
       "3 x.dll file original size failed.(org: 0, rece: 4)",
       ""},
      {"packed, read fails", "t.txt", good.block, good.block.size(),
       platform::FaultRule{EnvCall::Read, "*download.part", 1, 0, platform::ErrnoError(EIO)}, false,
       5, "3 t.txt download cannot be read.", part},
      {"native, read fails", "x.dll", "new", 3,
       platform::FaultRule{EnvCall::Read, "*download.part", 1, 0, platform::ErrnoError(EIO)}, false,
       5, "3 x.dll native file update failed.", part},
      {"packed, no file",
       "t.txt",
       good.block,
       good.block.size(),
       {},
       true,
       5,
       "3 t.txt download cannot be read.",
       part},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logBefore = log_.lines().size();
    WritePart(c.data);
    if (c.removed) std::filesystem::remove(part);
    if (c.fault) env_.Add(*c.fault);
    const int32_t size =
        std::string(c.name) == "x.dll" ? static_cast<int32_t>(c.givenSize) : good.size;
    EXPECT_EQ(
        handler_.ApplyDownloadedFile(c.name, 5, part, c.givenSize, good.checksum, size, 0, false),
        c.result);
    env_.ClearRules();
    const auto lines = log_.lines();
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(logBefore), lines.end(),
                            [&](const test_support::LogLine& line) {
                              return std::to_string(line.level) + " " + line.text == c.line;
                            }))
        << c.line;
    const std::vector<std::string> told = TakeTold();
    if (c.told.empty()) {
      EXPECT_TRUE(told.empty()) << told[0];
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find(" - " + c.told), std::string::npos) << told[0];
    }
    EXPECT_EQ(ArchiveEntry("t.txt"), "installed");
    EXPECT_EQ(Read("x.dll"), "old");
    EXPECT_FALSE(std::filesystem::exists("x.dll.new"));
  }
}

TEST_P(UpdateApplierTest, HostileNamesWriteNothingAnywhere) {
  const std::string unique = std::filesystem::path(dir_).filename().string();
  const Packed packed = MakePacked("payload");
  const std::string names[] = {
      "../" + unique + "-x.dll",  "/tmp/" + unique + "-abs.dll",   "a/../../" + unique + "-b.txt",
      "..\\" + unique + "-x.dll", "../../" + unique + "-evil.mp3", "/tmp/" + unique + "-abs.mp3",
      std::string("x\0.dll", 6),  "../virelda-launcher",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const bool native =
        name.find(".dll") != std::string::npos || name.find("launcher") != std::string::npos;
    EXPECT_EQ(native ? Apply(name, "MZ payload", "X", 10)
                     : Apply(name, packed.block, packed.checksum, packed.size),
              5);
    EXPECT_TRUE(log_.Contains("unsafe file name refused.")) << name;
    std::string result;
    EXPECT_FALSE(handler_.CheckFile(name, packed.checksum, 0, false, result));
  }
  EXPECT_EQ(AllFiles(), std::vector<std::string>{});
  EXPECT_EQ(SharedArchive()->EntryCount(), 0u);
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    EXPECT_EQ(entry.path().filename().string().rfind(unique + "-", 0), std::string::npos)
        << entry.path();
  }
  EXPECT_FALSE(LauncherUpdated);
}

TEST_P(UpdateApplierTest, LocaleVariantsAreRemovedOnlyWhenAsked) {
  const std::string jp = storage::EncodeName("menu(shift-jis).txt");
  const std::string en = storage::EncodeName("menu(ascii).txt");
  const std::string other = storage::EncodeName("menu(ascii).xml");
  for (bool variants : {false, true}) {
    SCOPED_TRACE(variants);
    for (const std::string& name : {jp, en, other}) ASSERT_EQ(ApplyPacked(name, "variant"), 0);
    handler_.localeVariants = variants;
    ASSERT_EQ(ApplyPacked(storage::EncodeName("menu.txt"), "menu"), 0);
    EXPECT_EQ(ArchiveEntry(jp) == "<absent>", variants);
    EXPECT_EQ(ArchiveEntry(en) == "<absent>", variants);
    EXPECT_EQ(ArchiveEntry(other), "variant");  // another extension is another file
    handler_.localeVariants = false;
  }
}

TEST_P(UpdateApplierTest, ResourceFolderThatCannotBeMadeFailsAtOnce) {
  Write("Resource", "a file where the folder belongs");
  const Packed packed = MakePacked("abc");
  EXPECT_EQ(Apply("a.txt", packed.block, packed.checksum, packed.size), 5);
  const std::vector<std::string> told = TakeTold();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(" - ./Resource/"), std::string::npos) << told[0];
  EXPECT_EQ(ArchiveEntry("a.txt"), "<absent>");
}

TEST_P(UpdateApplierTest, FinishWritesStampsOnlyAsAllowed) {
  struct Case {
    const char* what;
    bool completed;
    bool storeSomething;  // an empty index cannot be saved
    bool launcherUpdated;
    int32_t main, launcher, local;
    int32_t stampA, stampB, stampC;  // expected afterwards (the old stamps are 1, 2, 3)
  } cases[] = {
      {"completed", true, true, true, 10, 20, 30, 10, 20, 30},
      {"not completed", false, true, true, 10, 20, 30, 1, 2, 3},
      {"empty index", true, false, true, 10, 20, 30, 1, 20, 3},
      {"launcher not replaced", true, true, false, 10, 20, 30, 10, 2, 30},
      {"nothing applied", true, true, false, -1, -1, -1, 1, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DestroySharedArchive();
    for (const char* f : {"data.000", "data.000.old"}) std::filesystem::remove(f);
    for (int i = 1; i <= 8; ++i) std::filesystem::remove(storage::DataFileName("data", i));
    handler_.Init();
    ASSERT_TRUE(WriteVersionStamp(env_, kMainVersionStamp, 1).ok());
    ASSERT_TRUE(WriteVersionStamp(env_, kLauncherVersionStamp, 2).ok());
    ASSERT_TRUE(WriteVersionStamp(env_, kLocalVersionStamp, 3).ok());
    if (c.storeSomething) {
      ASSERT_EQ(ApplyPacked("kept.txt", "kept"), 0);
    }
    MainVersion = c.main;
    LauncherVersion = c.launcher;
    LocalVersion = c.local;
    LauncherUpdated = c.launcherUpdated;
    handler_.Finish(c.completed);
    EXPECT_EQ(ReadVersionStamp(env_, kMainVersionStamp), c.stampA);
    EXPECT_EQ(ReadVersionStamp(env_, kLauncherVersionStamp), c.stampB);
    EXPECT_EQ(ReadVersionStamp(env_, kLocalVersionStamp), c.stampC);
    EXPECT_EQ(std::filesystem::exists("data.000"), c.completed && c.storeSomething);
  }
}

TEST_P(UpdateApplierTest, CheckResultsForPackedEntries) {
  ASSERT_EQ(ApplyPacked("here.txt", "here"), 0);
  EXPECT_EQ(Check("absent.txt", "00000000", 0), "packed file cannot found");
  EXPECT_EQ(Check(storage::EncodeName("absent.txt"), "00000000", 0), "packed file cannot found");
  // The archive is searched by the name as received, not by its plain form.
  EXPECT_EQ(Check(storage::EncodeName("here.txt"), MakePacked("here").checksum, 0),
            "packed file cannot found");
  EXPECT_EQ(Check("here.txt", MakePacked("here").checksum, 4), "ok");
  // A plain-stored txt is XOR-ed before its checksum: the plain sum does not match.
  EXPECT_EQ(Check("here.txt", Sum("here"), 4), "checksum failed");
}

TEST_P(UpdateApplierTest, EmptyPackedFilesInstallAndPassTheirCheck) {
  // An empty file is an empty entry: applied, checked, applied again (a retry or a recovery),
  // saved, reopened and repacked, it passes its check every time, like a one-byte file.
  const std::string contents[] = {"", "x"};
  std::vector<std::string> names;
  for (const std::string& content : contents) {
    const std::string name = storage::EncodeName("file" + std::to_string(content.size()) + ".txt");
    names.push_back(name);
    SCOPED_TRACE(name);
    const Packed packed = MakePacked(content);
    ASSERT_EQ(ApplyPacked(name, "old content"), 0);
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(Apply(name, packed.block, packed.checksum, packed.size), 0);
      EXPECT_EQ(ArchiveEntry(name), content);
      EXPECT_EQ(Check(name, packed.checksum, packed.size), "ok");
    }
  }
  EXPECT_EQ(MakePacked("").checksum, "00000000");
  handler_.Finish(true);
  DestroySharedArchive();
  handler_.Init();
  ASSERT_TRUE(UpdateScanner::DoRepacking(&scanner_, SharedArchive(), false));
  ASSERT_TRUE(handler_.FinishRepacking(true));
  handler_.Init();
  for (size_t i = 0; i < names.size(); ++i) {
    const Packed packed = MakePacked(contents[i]);
    EXPECT_EQ(Check(names[i], packed.checksum, packed.size), "ok") << names[i];
    EXPECT_EQ(SharedArchive()->GetFileSize(names[i]), contents[i].size());
  }

  // A damaged entry reads as nothing, but never passes for an empty file.
  PackedArchive::Entry entry;
  ASSERT_TRUE(SharedArchive()->FindEntry(names[1], entry));
  SharedArchive()->CloseAll(false).IgnoreError();
  std::filesystem::resize_file(storage::DataFileName("data", entry.dataFile + 1), entry.offset);
  EXPECT_EQ(Check(names[1], "00000000", 0), "cannot read packed file");
}

TEST_P(UpdateApplierTest, FinishRepackingSwapsAndLetsInitReopen) {
  // Scrambled names that fill all eight data files (a repacked set needs every one of them).
  std::vector<std::string> names;
  std::set<int> dataFiles;
  for (int i = 0; dataFiles.size() < 8 && i < 1000; ++i) {
    const std::string name = storage::EncodeName("file" + std::to_string(i) + ".txt");
    if (dataFiles.insert(storage::DataFileNumber(name)).second) names.push_back(name);
  }
  ASSERT_EQ(dataFiles.size(), 8u);
  for (const std::string& name : names) ASSERT_EQ(ApplyPacked(name, "first " + name), 0);
  ASSERT_EQ(ApplyPacked(names[0], "second"), 0);  // leaves a released range behind
  handler_.Finish(true);

  // A run that failed: the archive object goes, the files stay as they were.
  EXPECT_FALSE(handler_.FinishRepacking(false));
  EXPECT_EQ(SharedArchive(), nullptr);
  EXPECT_FALSE(handler_.FinishRepacking(true));  // nothing to swap without an archive
  handler_.Init();
  EXPECT_EQ(ArchiveEntry(names[0]), "second");
  const uint64_t dataBefore = SharedArchive()->GetTotalDataSize();

  // A run that succeeded: the repacked files take the place of the old ones.
  ASSERT_TRUE(UpdateScanner::DoRepacking(&scanner_, SharedArchive(), false));
  EXPECT_TRUE(handler_.FinishRepacking(true));
  EXPECT_EQ(SharedArchive(), nullptr);
  handler_.Init();
  EXPECT_EQ(ArchiveEntry(names[0]), "second");
  EXPECT_EQ(ArchiveEntry(names[7]), "first " + names[7]);
  uint64_t onDisk = 0;
  for (int i = 1; i <= 8; ++i)
    onDisk += std::filesystem::file_size(storage::DataFileName("data", i));
  EXPECT_EQ(onDisk, dataBefore);  // no gaps left
}

// A disk that fails during an update, at its end and while repacking: the user reads the
// platform's reason (a full disk, a read-only disk, each as the system numbers it) and the path,
// and the archive opens afterwards with every entry it had. The applier's and the archive's files
// fail through the same Env.
TEST_P(UpdateApplierTest, DiskFailuresShowTheirReasonAndKeepTheArchive) {
  enum class Step { StorePacked, ReplacePacked, StoreLoose, StoreNative, SaveAtFinish, Repack };
  using platform::ErrnoError;
  using platform::FaultRule;
  const auto noSpace = ErrnoError(test_numbers::kNoSpace);
  const auto failingDisk = ErrnoError(test_numbers::kIo);
  const auto readOnly = ErrnoError(test_numbers::kReadOnlyDisk);
  struct Case {
    const char* what;
    Step step;
    FaultRule fault;
    const char* path;  // wildcard pattern after the reason, nullptr: none; ROOT/ is the archive's
  } cases[] = {
      {"packed file, full disk", Step::StorePacked, FaultRule{EnvCall::Write, "*", 1, 0, noSpace},
       nullptr},
      {"packed file replaced, failing disk", Step::ReplacePacked,
       FaultRule{EnvCall::Write, "*", 1, 1, failingDisk}, nullptr},
      {"loose file, full disk", Step::StoreLoose,
       FaultRule{EnvCall::Write, "*music.mp3.new", 1, 0, noSpace}, "./Resource/music.mp3.new"},
      {"native file, read-only disk", Step::StoreNative,
       FaultRule{EnvCall::Open, "*.new", 1, 0, readOnly}, "./x.dll.new"},
      {"index at the end, full disk", Step::SaveAtFinish,
       FaultRule{EnvCall::Write, "*", 1, 0, noSpace}, "ROOT/data.000.new"},
      {"index at the end, read-only disk", Step::SaveAtFinish,
       FaultRule{EnvCall::Rename, "*", 1, 0, readOnly}, "ROOT/data.000.new"},
      {"repacking, full disk", Step::Repack, FaultRule{EnvCall::Write, "*", 2, 0, noSpace},
       "ROOT/data.00?.new"},
      {"repacking swap, read-only disk", Step::Repack,
       FaultRule{EnvCall::Rename, "*", 1, 0, readOnly}, "ROOT/data.000"},
  };
  scanner_.SetDownloadHandler(&handler_);
  ToldByRuns runs;
  scanner_.context().reporter = &runs;
  std::map<std::string, std::string> kept;
  for (int i = 0; i < 4; ++i)
    kept[storage::EncodeName("kept" + std::to_string(i) + ".txt")] = "kept " + std::to_string(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The archive as a completed update left it.
    DestroySharedArchive();
    for (const auto& file : AllFiles()) std::filesystem::remove(file);
    MainVersion = -1;
    handler_.Init();
    for (const auto& [name, content] : kept) ASSERT_EQ(ApplyPacked(name, content), 0);
    handler_.Finish(true);
    const std::string root = SharedArchive()->GetRoot();
    if (c.step == Step::SaveAtFinish) {
      ASSERT_EQ(ApplyPacked(storage::EncodeName("new.txt"), "new content"), 0);
    }
    TakeTold();
    runs.Take();
    const size_t logBefore = log_.lines().size();
    auto loggedNow = [&](const std::string& text) {
      const auto lines = log_.lines();
      return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(logBefore), lines.end(),
                         [&](const test_support::LogLine& line) {
                           return (std::to_string(line.level) + " " + line.text).find(text) !=
                                  std::string::npos;
                         });
    };

    bool ok = true;
    {
      env_.Add(c.fault);
      switch (c.step) {
        case Step::StorePacked:
          ok = ApplyPacked(storage::EncodeName("new.txt"), "new content") == 0;
          break;
        case Step::ReplacePacked: ok = ApplyPacked(kept.begin()->first, "replaced") == 0; break;
        case Step::StoreLoose: ok = ApplyPacked("music.mp3", "tune") == 0; break;
        case Step::StoreNative: ok = Apply("x.dll", "MZ library", "IGNORED", 10) == 0; break;
        case Step::SaveAtFinish:
          MainVersion = 9;
          handler_.Finish(true);
          ok = ReadVersionStamp(env_, kMainVersionStamp) == 9;
          break;
        case Step::Repack:
          RepackingThread(
              new RepackingThreadArgument{&scanner_.GetRepackingHost(), SharedArchive(), false});
          ok = loggedNow("Repacking completed.");
          break;
      }
      env_.ClearRules();
    }
    EXPECT_FALSE(ok);
    // The repacking run reports its write failures to its reporter; the applier tells its own.
    std::vector<std::string> told = TakeTold();
    for (const std::string& text : runs.Take()) told.push_back(text);
    ASSERT_EQ(told.size(), 1u);
    std::string path = c.path ? c.path : "";
    if (const size_t at = path.find("ROOT/"); at != std::string::npos) path.replace(at, 5, root);
    const std::string pattern =
        config::ComposeSystemErrorText(c.fault.error, c.path ? path.c_str() : nullptr);
    EXPECT_TRUE(platform::MatchesWildcard(pattern, told[0])) << told[0] << "\n" << pattern;

    // What the next start-up finds.
    DestroySharedArchive();
    handler_.Init();
    for (const auto& [name, content] : kept) EXPECT_EQ(ArchiveEntry(name), content) << name;
    EXPECT_EQ(SharedArchive()->EntryCount(), kept.size());
  }
  scanner_.SetDownloadHandler(nullptr);
  scanner_.context().reporter = nullptr;
}

}  // namespace

namespace {

using HandlerInit = WorkingDirTest;

TEST_F(HandlerInit, OpensTheArchiveOnceAndAnswersWhenItCannot) {
  DestroySharedArchive();
  UpdateApplier handler(env_);
  std::vector<std::string> sentences;
  handler.tell = [&](const platform::Status&, const std::string& sentence) {
    sentences.push_back(sentence);
  };
  EXPECT_TRUE(handler.OpenArchive());
  PackedArchive* first = SharedArchive();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(handler.OpenArchive());
  EXPECT_EQ(SharedArchive(), first);
  DestroySharedArchive();

  // An index that exists but cannot be read: the player is told and the process goes on.
  std::filesystem::create_directories("data.000");
  EXPECT_FALSE(handler.OpenArchive());
  EXPECT_EQ(SharedArchive(), nullptr);
  EXPECT_EQ(sentences, std::vector<std::string>{"Can't open data file."});
}

}  // namespace

namespace {

// A system call of the applier that fails: each case names the call, what the player is told
// (the system's reason with the path), the slot's answer, and the installation afterwards: the
// previous file still whole, or the new one complete, and no half-written sibling left behind.
TEST_P(UpdateApplierTest, FailedSystemCallsLeaveTheInstallationWhole) {
  enum class Step { Native, NativeInNewFolder, Loose, HackShield, Check, Finish };
  const std::string oldStamp("\x01\x00\x00\x00", 4);
  struct Case {
    const char* what;
    Step step;
    platform::FaultRule rule;
    int32_t answer;                            // ApplyFile's (Check and Finish: 0)
    std::string told;                          // "" : nothing; else the path after the reason
    std::map<std::string, std::string> after;  // every file below the working directory
  } cases[] = {
      {"create the new file",
       Step::Native,
       {EnvCall::Open, "*x.dll.new", 1, 1, platform::ErrnoError(EACCES)},
       5,
       "./x.dll.new",
       {{"x.dll", "old"}}},
      {"write the new file, full disk",
       Step::Native,
       {EnvCall::Write, "*x.dll.new", 1, 0, platform::ErrnoError(ENOSPC)},
       5,
       "./x.dll.new",
       {{"x.dll", "old"}}},
      {"flush the new file",
       Step::Native,
       {EnvCall::Sync, "*x.dll.new", 1, 1, platform::ErrnoError(EIO)},
       5,
       "./x.dll.new",
       {{"x.dll", "old"}}},
      {"rename over the old file, also after moving it aside",
       Step::Native,
       {EnvCall::Rename, "*x.dll.new", 1, 0, platform::ErrnoError(EIO)},
       5,
       "./x.dll.new",
       {{"x.dll", "old"}}},
      {"rename over the old file refused once: it moves aside first",
       Step::Native,
       {EnvCall::Rename, "*x.dll.new", 1, 1, platform::ErrnoError(EIO)},
       0,
       "",
       {{"x.dll", "new"}}},
      {"rename over the old file, which cannot be moved aside",
       Step::Native,
       {EnvCall::Rename, "*x.dll*", 1, 2, platform::ErrnoError(EIO)},
       5,
       "./x.dll.new",
       {{"x.dll", "old"}}},
      {"flush the folder after the rename",
       Step::Native,
       {EnvCall::SyncFolder, "*", 1, 1, platform::ErrnoError(EIO)},
       5,
       ".",
       {{"x.dll", "new"}}},
      {"first file of a new folder",
       Step::NativeInNewFolder,
       {EnvCall::CreateFolder, "*tools", 1, 1, platform::ErrnoError(EACCES)},
       5,
       "./tools",
       {{"x.dll", "old"}}},
      {"resource folder",
       Step::Loose,
       {EnvCall::CreateFolder, "*Resource/", 1, 1, platform::ErrnoError(EROFS)},
       5,
       "./Resource/",
       {{"x.dll", "old"}}},
      {"move into the HackShield folder",
       Step::HackShield,
       {EnvCall::Rename, "*EhSvc.dll", 1, 0, platform::ErrnoError(EIO)},
       5,
       "./EhSvc.dll",
       {{"x.dll", "old"},
        {"HackShield/EhSvc.dll", "old guard"},
        {"HackShield/EhSvc.dll.old", "older"}}},
      {"delete a leftover beside the moved file",
       Step::HackShield,
       {EnvCall::Delete, "*EhSvc.dll.old", 1, 0, platform::ErrnoError(EACCES)},
       0,
       "",
       {{"x.dll", "old"},
        {"HackShield/EhSvc.dll", "new guard"},
        {"HackShield/EhSvc.dll.old", "older"}}},
      {"read an installed file",
       Step::Check,
       {EnvCall::Read, "*x.dll", 1, 0, platform::ErrnoError(EIO)},
       0,
       "",
       {{"x.dll", "old"}}},
      {"rename the new stamp",
       Step::Finish,
       {EnvCall::Rename, "data.00A.new", 1, 1, platform::ErrnoError(EIO)},
       0,
       "data.00A.new",
       {{"x.dll", "old"}, {"data.00A", oldStamp}}},
      {"create the new stamp: not told",
       Step::Finish,
       {EnvCall::Open, "data.00A.new", 1, 1, platform::ErrnoError(EACCES)},
       0,
       "",
       {{"x.dll", "old"}, {"data.00A", oldStamp}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DestroySharedArchive();
    std::filesystem::remove_all("Resource");
    std::filesystem::remove_all("HackShield");
    std::filesystem::remove_all("tools");
    for (const auto& file : AllFiles()) std::filesystem::remove(file);
    Write("x.dll", "old");
    if (c.step == Step::Finish) Write("data.00A", oldStamp);
    MainVersion = -1;
    handler_.Init();
    // After Init: its start-up pass would settle the leftover.
    if (c.step == Step::HackShield) {
      Write("HackShield/EhSvc.dll", "old guard");
      Write("HackShield/EhSvc.dll.old", "older");
    }
    // An index with an entry: an empty one is never saved, and then no stamp is written.
    if (c.step == Step::Finish) {
      ASSERT_EQ(ApplyPacked("kept.txt", "kept"), 0);
    }
    TakeTold();
    const size_t logBefore = log_.lines().size();

    env_.Add(c.rule);
    int32_t answer = 0;
    switch (c.step) {
      case Step::Native: answer = Apply("x.dll", "new", "IGNORED", 3); break;
      case Step::NativeInNewFolder: answer = Apply("tools/t.exe", "tool", "IGNORED", 4); break;
      case Step::Loose: answer = ApplyPacked("music.mp3", "tune"); break;
      case Step::HackShield: answer = Apply("EhSvc.dll", "new guard", "IGNORED", 9); break;
      case Step::Check: EXPECT_EQ(Check("x.dll", Sum("old"), 3), "root file cannot read"); break;
      case Step::Finish:
        MainVersion = 2;
        handler_.Finish(true);
        break;
    }
    EXPECT_GE(env_.Failed(c.rule.call), 1);
    env_.ClearRules();

    EXPECT_EQ(answer, c.answer);
    const std::vector<std::string> told = TakeTold();
    if (c.told.empty()) {
      EXPECT_TRUE(told.empty()) << told[0];
    } else {
      EXPECT_EQ(told, std::vector<std::string>{
                          config::ComposeSystemErrorText(c.rule.error, c.told.c_str())});
    }
    if (c.step == Step::Finish) {
      const auto lines = log_.lines();
      EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(logBefore), lines.end(),
                              [](const test_support::LogLine& line) {
                                return line.text == "write main version failed. version: 2";
                              }));
    }
    DestroySharedArchive();
    // The archive's own files (index "data.000", data files "data.001" to "data.008") aside.
    auto archiveFile = [](const std::string& file) {
      return file == "data.000" || (file.size() == 8 && file.rfind("data.00", 0) == 0 &&
                                    file[7] >= '1' && file[7] <= '8');
    };
    std::map<std::string, std::string> now;
    for (const std::string& file : AllFiles()) {
      if (!archiveFile(file)) now[file] = Read(file);
    }
    EXPECT_EQ(now, c.after);
  }
}

}  // namespace

namespace {

// Files something else holds while they are replaced. A program running from the launcher's own
// file: the new file takes the name and the program runs on; Windows, which will not rename over
// it, keeps the running file under ".old" until the start-up pass after it ended. A file that
// another program holds open for reading is replaced under the reader on POSIX; Windows refuses,
// and the player is told, with the old file whole and no ".new" left.
using FilesInUseTest = UpdateApplierTest;

TEST_P(FilesInUseTest, RunningLauncherIsReplacedInPlace) {
#ifdef _WIN32
  const std::string program = "virelda-demo-client.exe";
#else
  const std::string program = "virelda-demo-client";
#endif
  const std::string launcher = "virelda-launcher.exe";
  ASSERT_TRUE(std::filesystem::copy_file(std::string(VIRELDA_BIN_DIR) + "/" + program, launcher));
  const std::string before = Read(launcher);
  handler_.launcherFileName = launcher;
  platform::ChildProcess running;
  ASSERT_TRUE(env_.StartProcess(launcher + " --no-signal --stay-ms=60000", nullptr, running).ok());

  ASSERT_EQ(Apply(launcher, "launcher v2", "IGNORED", 11), 0);
  EXPECT_TRUE(running.IsRunning());
  EXPECT_EQ(Read(launcher), "launcher v2");
  for (const std::string& file : AllFiles()) {
    if (file != launcher) {
      EXPECT_EQ(file, launcher + ".old");
      EXPECT_TRUE(Read(file) == before);
    }
  }
  int error = 0;
  ASSERT_TRUE(running.Terminate(1, error)) << error;
  ASSERT_TRUE(running.Wait(60000));
  ASSERT_TRUE(FinishInterruptedReplaces(env_, GamePath(), launcher).ok());
  EXPECT_EQ(AllFiles(), std::vector<std::string>{launcher});
  EXPECT_EQ(Read(launcher), "launcher v2");
}

TEST_P(FilesInUseTest, FileOpenElsewhere) {
  Write("x.dll", "old");
  std::ifstream reader("x.dll", std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  const int32_t answer = Apply("x.dll", "new", "IGNORED", 3);
  const std::vector<std::string> told = TakeTold();
  std::string read;
  std::getline(reader, read);
  EXPECT_EQ(read, "old");  // the reader keeps what it opened
  reader.close();
#ifdef _WIN32
  EXPECT_EQ(answer, 5);
  EXPECT_EQ(told, std::vector<std::string>{config::ComposeSystemErrorText(
                      platform::ErrnoError(test_numbers::kAccessDenied), "./x.dll.new")});
  EXPECT_EQ(Read("x.dll"), "old");
#else
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(Read("x.dll"), "new");
#endif
  EXPECT_EQ(AllFiles(), std::vector<std::string>{"x.dll"});
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Forms, UpdateApplierTest,
                         ::testing::Values(ApplyForm::Memory, ApplyForm::File),
                         [](const ::testing::TestParamInfo<ApplyForm>& info) {
                           return info.param == ApplyForm::Memory ? "Memory" : "File";
                         });
INSTANTIATE_TEST_SUITE_P(Forms, PartFileApplyTest, ::testing::Values(ApplyForm::File),
                         [](const ::testing::TestParamInfo<ApplyForm>&) { return "File"; });
INSTANTIATE_TEST_SUITE_P(Forms, FilesInUseTest, ::testing::Values(ApplyForm::Memory),
                         [](const ::testing::TestParamInfo<ApplyForm>&) { return "Memory"; });

// The repacking run and its swap over real archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "platform/system_error.h"
#include "platform/ascii_text.h"
#include "storage/compressed_block.h"
#include "storage/packing_swap.h"
#include "storage/repacking.h"
#include "tests/storage/archive_test_support.h"

using namespace storage;

namespace {

using namespace archive_test;

// The files under `root` that this process holds open although their names are gone.
std::vector<std::string> HeldDeletedFiles(const std::string& root) {
  std::vector<std::string> held;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (!error && target.rfind(root, 0) == 0 && target.find(" (deleted)") != std::string::npos) {
      held.push_back(target);
    }
  }
  return held;
}

// The scanner's side as the run sees it, recording what the run does; FinishRepacking is the
// download handler's swap over the test's file system.
class RecordingHost : public RepackingHost {
 public:
  explicit RecordingHost(std::unique_ptr<PackedArchive>* fs = nullptr) : fs_(fs) {}
  bool IsRepackCancelled() override { return cancel; }
  void SetRepackState(int32_t state) override { states.push_back(state); }
  void ClearRepackNames() override { names.clear(); }
  void AppendRepackName(const std::string& name) override { names.push_back(name); }
  void SetRepackIndex(int32_t i) override { index = i; }
  void RepackLog(int level, const std::string& line) override { log.push_back({level, line}); }
  bool HasDownloadHandler() override { return fs_ != nullptr; }
  bool FinishRepacking(bool succeeded) override {
    return storage::FinishRepacking(
        *fs_, succeeded, [this](int level, const std::string& line) { RepackLog(level, line); },
        [this](const platform::Status& failure) { reported.push_back(failure.Text()); });
  }
  void ReportRepackError(const platform::Status& failure) override {
    reported.push_back(failure.Text());
  }
  bool Logged(const std::string& line) const {
    return std::any_of(log.begin(), log.end(), [&](const auto& l) { return l.second == line; });
  }

  std::atomic<bool> cancel{false};
  std::vector<int32_t> states;
  std::vector<std::string> names;
  int32_t index = -1;
  std::vector<std::pair<int, std::string>> log;
  std::vector<std::string> reported;  // errors handed over for the user, as shown

 private:
  std::unique_ptr<PackedArchive>* fs_;
};

// Every file of the folder with its bytes.
std::map<std::string, std::string> Snapshot(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.is_regular_file())
      files[entry.path().filename().string()] = Slurp(entry.path().string());
  }
  return files;
}

bool AnyWithSuffix(const TempDir& dir, const std::string& suffix) {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

class RepackTest : public ::testing::Test {
 protected:
  TempDir dir;
  platform::FaultEnv env;  // fails nothing unless a test adds a rule
  std::unique_ptr<PackedArchive> fs;
  std::map<std::string, std::string> expected;  // stored name -> content read back

  void Open() {
    fs = std::make_unique<PackedArchive>(env, dir.path());
    ASSERT_TRUE(fs->OpenArchive().ok());
  }
  // An archive with scrambled names in every data file, a plain name, a compressed entry, and
  // free space left behind by replaced entries.
  void BuildFullArchive() {
    Open();
    for (int number = 1; number <= 8; ++number) {
      for (int k = 0; k < 3; ++k) {
        std::string name = EncodedNameIn(number, k);
        ASSERT_TRUE(Store(*fs, name, Content(name, number * 10 + k, 500 + 100 * k)));
      }
    }
    for (int number = 1; number <= 8; ++number) {  // leave holes
      std::string name = EncodedNameIn(number, 1);
      ASSERT_TRUE(Store(*fs, name, Content(name, number, 300)));
    }
    ASSERT_TRUE(Store(*fs, "plain.txt", Content("plain.txt", 7, 400)));
    std::string big = Content("packed.dds", 9, 20000) + std::string(30000, 'q');
    ASSERT_TRUE(Store(*fs, "packed.dds", storage::CompressBlock(big)));
    ASSERT_TRUE(fs->CloseAll(true).ok());
    Open();
    ASSERT_GT(fs->GetTotalFreeSpace(), 0u);
    for (const auto& entry : fs->Entries()) expected[entry.name] = ReadEntry(*fs, entry.name);
  }
  void ExpectArchiveHolds(const std::map<std::string, std::string>& contents) {
    PackedArchive check(platform::Env::Default(), dir.path());
    ASSERT_TRUE(check.OpenArchive().ok());
    EXPECT_EQ(check.EntryCount(), contents.size());
    for (const auto& [name, content] : contents) {
      EXPECT_EQ(ReadEntry(check, name), content) << name;
    }
  }
};

TEST_F(RepackTest, FullRunSwapsInGaplessFiles) {
  BuildFullArchive();
  uint64_t dataSize = fs->GetTotalDataSize();
  RecordingHost host(&fs);
  RepackingThread(new RepackingThreadArgument{&host, fs.get(), false});

  EXPECT_EQ(fs, nullptr);  // destroyed by the swap
  EXPECT_EQ(host.states, (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(host.index, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(host.names.size(), expected.size());
  EXPECT_TRUE(host.Logged("Repacking Start."));
  EXPECT_TRUE(host.Logged("\tTotal file count: " + std::to_string(expected.size())));
  EXPECT_TRUE(host.Logged("\tplain.txt"));
  EXPECT_TRUE(host.Logged("Repacking completed."));
  EXPECT_FALSE(host.Logged("Repacking failed."));
  EXPECT_FALSE(AnyWithSuffix(dir, ".new"));
  EXPECT_FALSE(AnyWithSuffix(dir, ".old"));
  // The replaced files' names went with the swap; once their freeing is done, this process holds
  // none of them open any more, so their space is back.
  storage::WaitForOldFileRemoval();
  EXPECT_EQ(HeldDeletedFiles(dir.path()), std::vector<std::string>{});

  ExpectArchiveHolds(expected);
  PackedArchive after(platform::Env::Default(), dir.path());
  ASSERT_TRUE(after.OpenArchive().ok());
  EXPECT_EQ(after.GetTotalFreeSpace(), 0u);
  // The compressed entry was written out uncompressed: its stored size is its content size.
  std::string packed = "packed.dds";
  EXPECT_EQ(after.GetFileSize(packed), expected[packed].size());
  EXPECT_GT(after.GetTotalDataSize(), dataSize);  // the block grew back to its content
  // No gaps: each data file is exactly as long as its entries.
  std::map<int, uint64_t> perFile;
  for (const auto& entry : after.Entries()) perFile[entry.dataFile + 1] += entry.size;
  for (const auto& [number, bytes] : perFile) {
    EXPECT_EQ(std::filesystem::file_size(DataPath(dir.path(), number)), bytes) << number;
  }
}

TEST_F(RepackTest, CompressKeepsBlocksOnlyWhenShorter) {
  Open();
  std::string squeezable = Content("s.txt", 1, 100) + std::string(5000, 'a');
  std::string noise = Bytes(3000, 4);
  std::string s = storage::EncodeName("s.txt"), n = storage::EncodeName("n.txt");
  ASSERT_TRUE(Store(*fs, s, squeezable));
  ASSERT_TRUE(Store(*fs, n, noise));
  ASSERT_TRUE(fs->SaveIndex().ok());
  RecordingHost host;
  ASSERT_TRUE(RunRepacking(host, *fs, true));
  auto records = storage::ParseIndex(Slurp(dir / "data.000.new"));
  ASSERT_EQ(records.size(), 2u);
  std::map<std::string, uint32_t> sizes;
  for (const auto& r : records) sizes[r.name] = r.size;
  EXPECT_EQ(sizes[s], storage::CompressBlock(squeezable).size());
  EXPECT_EQ(sizes[n], noise.size());  // a block would have been longer
  EXPECT_TRUE(FinishRepacking(fs, true));
  ExpectArchiveHolds({{s, squeezable}, {n, noise}});
}

TEST_F(RepackTest, EntriesKeepTheirStoredNames) {
  // Plain names as the release builder publishes them (with a folder, and flat) beside a
  // scrambled one; every caller finds an entry by its stored name, so that is what it keeps.
  const std::string names[] = {"data/model/a.txt", "flat.txt", "Data/Model/B.TXT",
                               storage::EncodeName("scrambled.txt")};
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "as stored");
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    Open();
    std::map<std::string, std::string> contents;
    for (const std::string& name : names) {
      contents[name] = Content(name, static_cast<uint32_t>(name.size()), 300);
      ASSERT_TRUE(Store(*fs, name, Content(name, 1, 500)));  // replaced below: leaves holes
    }
    for (const auto& [name, content] : contents) ASSERT_TRUE(Store(*fs, name, content));
    ASSERT_TRUE(fs->CloseAll(true).ok());
    Open();
    RecordingHost host(&fs);
    RepackingThread(new RepackingThreadArgument{&host, fs.get(), compress});
    ASSERT_TRUE(host.Logged("Repacking completed.")) << host.log.back().second;

    PackedArchive after(platform::Env::Default(), dir.path());
    ASSERT_TRUE(after.OpenArchive().ok());
    std::set<std::string> stored;
    std::map<int, std::vector<PackedArchive::Entry>> perFile;
    for (const auto& entry : after.Entries()) {
      stored.insert(entry.name);
      perFile[entry.dataFile].push_back(entry);
    }
    EXPECT_EQ(stored, std::set<std::string>(std::begin(names), std::end(names)));
    for (const auto& [name, content] : contents) EXPECT_EQ(ReadEntry(after, name), content) << name;
    // Nothing overlaps: the ranges of each data file follow one another.
    for (auto& [number, entries] : perFile) {
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.offset < b.offset; });
      for (size_t k = 1; k < entries.size(); ++k) {
        EXPECT_GE(entries[k].offset, uint64_t{entries[k - 1].offset} + entries[k - 1].size);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "corrupted.txt"));
  }
}

TEST_F(RepackTest, RunFailuresLeaveTheOldArchiveAndNoNewFiles) {
  // Damage an entry reading cannot get past must fail the run, never become an empty entry.
  enum class Damage { kNone, kBrokenStream, kRangePastTheEnd, kImpossibleBlockSize };
  struct Case {
    const char* what;
    bool cancel;
    Damage damage;
    std::string logLine;  // with "<name>" for the failing entry's name
  };
  const Case cases[] = {
      {"cancel before the first entry", true, Damage::kNone, "\tUser Cancel."},
      {"damaged compressed entry", false, Damage::kBrokenStream,
       "\tRead packing file error: <name>"},
      {"range past the end of its data file", false, Damage::kRangePastTheEnd,
       "\tRead packing file error: <name>"},
      {"block header announcing an impossible size", false, Damage::kImpossibleBlockSize,
       "\tRead packing file error: <name>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    BuildFullArchive();
    std::string damaged;
    PackedArchive::Entry entry;
    if (c.damage == Damage::kBrokenStream || c.damage == Damage::kImpossibleBlockSize) {
      damaged = c.damage == Damage::kBrokenStream ? "packed.dds" : "plain.txt";
      ASSERT_TRUE(fs->FindEntry(damaged, entry));
    } else if (c.damage == Damage::kRangePastTheEnd) {
      // The last entry of plain.txt's data file, cut short by one byte.
      PackedArchive::Entry plain;
      ASSERT_TRUE(fs->FindEntry("plain.txt", plain));
      for (const auto& e : fs->Entries()) {
        if (e.dataFile == plain.dataFile && e.offset + e.size > entry.offset + entry.size)
          entry = e;
      }
      damaged = entry.name;
    }
    fs->CloseAll(false).IgnoreError();
    std::string path = DataPath(dir.path(), entry.dataFile + 1);
    std::string bytes = Slurp(path);
    if (c.damage == Damage::kBrokenStream) {
      bytes[entry.offset + entry.size - 3] ^= 0x55;  // breaks the stream's checksum
    } else if (c.damage == Damage::kRangePastTheEnd) {
      bytes.resize(entry.offset + entry.size - 1);
    } else if (c.damage == Damage::kImpossibleBlockSize) {
      const char header[13] = {'\x00', '\x51', '\x3F', '\x99', '\x1A', '\xF0', '\xFF',
                               '\xFF', '\xFF', 0,      0,      0,      0};
      bytes.replace(entry.offset, sizeof header, header, sizeof header);  // 4 GiB from 387 bytes
    }
    if (c.damage != Damage::kNone) Spill(path, bytes);
    auto before = Snapshot(dir);
    RecordingHost host(&fs);
    host.cancel = c.cancel;
    RepackingThread(new RepackingThreadArgument{&host, fs.get(), false});
    std::string line = c.logLine;
    if (line.find("<name>") != std::string::npos) line.replace(line.find("<name>"), 6, damaged);
    EXPECT_TRUE(host.Logged(line)) << line;
    EXPECT_TRUE(host.Logged("Repacking failed."));
    EXPECT_FALSE(host.Logged("Repacking completed."));
    EXPECT_EQ(host.states.back(), 8);
    EXPECT_EQ(Snapshot(dir), before);
    EXPECT_FALSE(AnyWithSuffix(dir, ".new"));
  }
}

TEST_F(RepackTest, ArchivesUsingFewDataFilesRepack) {
  // A data file that holds no entry and does not exist counts as empty; one that exists with
  // nothing in use is replaced by an empty one.
  struct Case {
    const char* what;
    std::vector<int> dataFiles;  // data files that hold entries; the others are never created
    bool unusedDataFile;         // data.006 exists and holds bytes no entry refers to
  };
  const Case cases[] = {
      {"entries in two data files", {1, 2}, false},
      {"entries in one data file, another data file unused", {4}, true},
      {"empty archive", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    std::map<std::string, std::string> contents;
    std::vector<storage::IndexRecord> records;
    for (int number : c.dataFiles) {
      std::string name = EncodedNameIn(number, 0);
      contents[name] = Content(name, number, 700);
      Spill(DataPath(dir.path(), number), "gap" + contents[name]);
      records.push_back({name, 3, 700});
    }
    WriteIndex(dir.path(), records);
    if (c.unusedDataFile) Spill(DataPath(dir.path(), 6), "unused");
    Open();
    RecordingHost host(&fs);
    RepackingThread(new RepackingThreadArgument{&host, fs.get(), false});
    EXPECT_TRUE(host.Logged("Repacking completed."));
    EXPECT_FALSE(host.Logged("Repacking failed."));
    EXPECT_FALSE(AnyWithSuffix(dir, ".new"));
    EXPECT_FALSE(AnyWithSuffix(dir, ".old"));
    ExpectArchiveHolds(contents);
    for (int number = 1; number <= 8; ++number) {
      std::string path = DataPath(dir.path(), number);
      uint64_t size = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
      bool used = std::count(c.dataFiles.begin(), c.dataFiles.end(), number) > 0;
      EXPECT_EQ(size, used ? 700u : 0u) << number;
    }
  }
}

TEST_F(RepackTest, LeftoverBackupThatCannotBeDeletedStopsTheSwap) {
  Open();
  std::map<std::string, std::string> contents;
  for (int number = 1; number <= 8; ++number) {
    std::string name = EncodedNameIn(number, 0);
    contents[name] = Content(name, number, 700);
    ASSERT_TRUE(Store(*fs, name, contents[name]));
  }
  ASSERT_TRUE(fs->SaveIndex().ok());
  fs->CloseAll(false).IgnoreError();
  std::filesystem::create_directories(dir / "data.000.old/blocker");
  auto before = Snapshot(dir);
  RecordingHost host(&fs);
  ASSERT_TRUE(RunRepacking(host, *fs, false));
  EXPECT_TRUE(std::filesystem::exists(dir / "data.000.new"));
  EXPECT_FALSE(host.FinishRepacking(true));
  EXPECT_EQ(fs, nullptr);
  EXPECT_TRUE(host.Logged("Repacking cleanup old packing file failed."));
  ASSERT_EQ(host.reported.size(), 1u);
  EXPECT_NE(host.reported[0].find(") - " + dir.path() + "/data.000.old"), std::string::npos)
      << host.reported[0];
  EXPECT_EQ(Snapshot(dir), before);
  EXPECT_FALSE(AnyWithSuffix(dir, ".new"));
  ExpectArchiveHolds(contents);
}

TEST_F(RepackTest, FinishWithoutSuccessDeletesNewFilesAndWithoutFileSystemDoesNothing) {
  Open();
  ASSERT_TRUE(Store(*fs, EncodedNameIn(1, 0), "x"));
  RecordingHost host;
  ASSERT_TRUE(RunRepacking(host, *fs, false));
  EXPECT_TRUE(std::filesystem::exists(DataPath(dir.path(), 1, ".new")));
  EXPECT_FALSE(FinishRepacking(fs, false));
  EXPECT_EQ(fs, nullptr);
  EXPECT_FALSE(AnyWithSuffix(dir, ".new"));
  EXPECT_FALSE(FinishRepacking(fs, true));
}

TEST_F(RepackTest, EmptyEntriesAreCopied) {
  std::string empty = EncodedNameIn(3, 0), full = EncodedNameIn(3, 1);
  WriteIndex(dir.path(), {{empty, 5, 0}, {full, 0, 5}});
  Spill(DataPath(dir.path(), 3), "abcde");
  Open();
  RecordingHost host;
  ASSERT_TRUE(RunRepacking(host, *fs, false));
  auto records = storage::ParseIndex(Slurp(dir / "data.000.new"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Slurp(DataPath(dir.path(), 3, ".new")), "abcde");
}

TEST_F(RepackTest, EntriesKeepTheirOldOrderAndTheProgressNamesTheOneCopied) {
  // One data file: two neighbours, a hole, two overlapping entries, a compressed entry, and a
  // neighbour behind it. Neighbours may travel together; every entry still gets its own bytes.
  std::vector<std::string> names;
  for (int k = 0; k < 6; ++k) names.push_back(EncodedNameIn(3, k));
  const std::string packedContent = Content(names[4], 4, 3000);
  const std::string block = storage::CompressBlock(packedContent);
  const std::string raw =
      "0123"
      "4567"
      "--"
      "ABC" +
      block + "xyz";
  const uint32_t blockAt = 13, tailAt = blockAt + static_cast<uint32_t>(block.size());
  // Listed out of offset order, as an index may hold them.
  WriteIndex(dir.path(), {{names[5], tailAt, 3},
                          {names[3], 11, 2},
                          {names[0], 0, 4},
                          {names[4], blockAt, static_cast<uint32_t>(block.size())},
                          {names[2], 10, 3},
                          {names[1], 4, 4}});
  Spill(DataPath(dir.path(), 3), raw);
  Open();
  RecordingHost host(&fs);
  ASSERT_TRUE(RunRepacking(host, *fs, false));
  EXPECT_EQ(host.names, names);  // in the order of the copy
  EXPECT_EQ(host.index, 6);
  EXPECT_EQ(Slurp(DataPath(dir.path(), 3, ".new")),
            "0123"
            "4567"
            "ABC"
            "BC" +
                packedContent + "xyz");
  ASSERT_TRUE(host.FinishRepacking(true));
  ExpectArchiveHolds({{names[0], "0123"},
                      {names[1], "4567"},
                      {names[2], "ABC"},
                      {names[3], "BC"},
                      {names[4], packedContent},
                      {names[5], "xyz"}});
}

// A disk that fails while the repacking thread runs: the run (or the swap) ends as failed, the
// reason goes to the host for the user, and the old archive opens with every entry it had.
struct RepackFault {
  const char* name;
  bool compress;
  platform::FaultRule fault;
  const char*
      shown;  // pattern of the path the user reads after the reason; ROOT: the archive folder
  const char* logged;
  // The fault hits the last write of the run (the new index), counted in a run without faults.
  bool atLastWrite = false;
};

class RepackFaults : public RepackTest, public ::testing::WithParamInterface<RepackFault> {};

TEST_P(RepackFaults, EndWithTheReasonAndTheOldArchive) {
  const RepackFault& c = GetParam();
  BuildFullArchive();  // reads every entry: this thread's data-file handles are open
  platform::FaultRule armed = c.fault;
  if (c.atLastWrite) {
    RecordingHost counting;
    const int before = env.Calls(platform::EnvCall::Write);
    ASSERT_TRUE(RunRepacking(counting, *fs, c.compress));
    armed.nth = env.Calls(platform::EnvCall::Write) - before;
    storage::DeleteNewFiles(
        platform::Env::Default(),
        storage::ArchiveFiles{fs->GetRoot(), fs->IndexFileName(), fs->DataFileBaseName()});
  }
  RecordingHost host(&fs);
  env.Add(armed);
  RepackingThread(new RepackingThreadArgument{&host, fs.get(), c.compress});
  EXPECT_GE(env.Failed(armed.call), 1);
  env.ClearRules();
  EXPECT_EQ(host.states.back(), RepackingHost::kStateRepackDone);
  EXPECT_TRUE(host.Logged(c.logged));
  EXPECT_FALSE(host.Logged("Repacking completed."));
  std::string pattern = Sentence(c.fault.error) + " - " + c.shown;
  pattern.replace(pattern.find("ROOT"), 4, dir.path());
  ASSERT_EQ(host.reported.size(), 1u);
  EXPECT_TRUE(platform::MatchesWildcard(pattern, host.reported[0])) << host.reported[0];
  EXPECT_FALSE(AnyWithSuffix(dir, ".new"));
  EXPECT_FALSE(AnyWithSuffix(dir, ".old"));
  ExpectArchiveHolds(expected);
}

using platform::EnvCall;
using platform::ErrnoError;
INSTANTIATE_TEST_SUITE_P(
    Disk, RepackFaults,
    ::testing::Values(
        RepackFault{"CopyOnFullDisk",
                    false,
                    {EnvCall::Write, "*", 1, 0, ErrnoError(test_numbers::kNoSpace)},
                    "ROOT/data.00?.new",
                    "Repacking failed."},
        RepackFault{"CompressedWriteOnFullDisk",
                    true,
                    {EnvCall::Write, "*", 3, 0, ErrnoError(test_numbers::kNoSpace)},
                    "ROOT/data.00?.new",
                    "Repacking failed."},
        RepackFault{
            "NewDataFileDenied",
            false,
            {EnvCall::Open, "*/data.00?.new", 1, 1, ErrnoError(test_numbers::kAccessDenied)},
            "ROOT/data.00?.new",
            "Repacking failed."},
        RepackFault{"NewDataFilesCannotBeFlushed",
                    false,
                    {EnvCall::Sync, "*/data.00?.new", 1, 1, ErrnoError(test_numbers::kIo)},
                    "ROOT/data.001.new",
                    "Repacking Index file write error."},
        RepackFault{"NewIndexOnFullDisk",
                    false,
                    {EnvCall::Write, "*", 0, 0, ErrnoError(test_numbers::kNoSpace)},
                    "ROOT/data.000.new",
                    "Repacking Index file write error.",
                    true},
        RepackFault{"SwapOnReadOnlyDisk",
                    false,
                    {EnvCall::Rename, "*", 1, 0, ErrnoError(test_numbers::kReadOnlyDisk)},
                    "ROOT/data.000",
                    "Repacking apply new packing file failed."},
        RepackFault{"SwapBrokenHalfway",
                    false,
                    {EnvCall::Rename, "*", 4, 1, ErrnoError(test_numbers::kIo)},
                    "ROOT/data.00?",
                    "Repacking apply new packing file failed."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RepackTest, AnExceptionInsideTheRunEndsItAsFailed) {
  BuildFullArchive();
  class ThrowingHost : public RecordingHost {
   public:
    using RecordingHost::RecordingHost;
    void SetRepackIndex(int32_t i) override {
      RecordingHost::SetRepackIndex(i);
      if (i == 3) throw std::runtime_error("progress display gone");
    }
  } host(&fs);
  RepackingThread(new RepackingThreadArgument{&host, fs.get(), false});
  EXPECT_TRUE(host.Logged("Repacking stopped: progress display gone"));
  EXPECT_TRUE(host.Logged("Repacking failed."));
  EXPECT_FALSE(host.Logged("Repacking completed."));
  EXPECT_EQ(host.states.back(), RepackingHost::kStateRepackDone);
  EXPECT_EQ(fs, nullptr);  // the swap step still ran, as for any failed run
  EXPECT_FALSE(AnyWithSuffix(dir, ".new"));
  ExpectArchiveHolds(expected);
}

}  // namespace

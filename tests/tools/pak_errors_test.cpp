#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/archive_format.h"
#include "storage/name_scrambler.h"
#include "tests/tools/pak_test_support.h"

using format_test::Slurp;
using format_test::Spill;
using pak_test::RunPak;

namespace {

class PakErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_ / "archive";
    std::filesystem::create_directories(archive_);
    std::filesystem::create_directories(dir_ / "empty");
    Spill(dir_ / "kept.txt", "kept");
    Spill(dir_ / "new.txt", "new content");
    Spill(dir_ / "song.mp3", "ID3");
    Spill(dir_ / "sample.RAW", "raw");
    const auto r = Pak({"add", dir_ / "kept.txt"});
    ASSERT_EQ(0, r.status) << r.err;
  }
  pak_test::Result Pak(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", archive_});
    return RunPak(dir_, args);
  }
  TempDir dir_;
  std::string archive_;
};

}  // namespace

TEST_F(PakErrors, RefusalsHaveAClearMessageAndStatus) {
  struct Case {
    std::vector<std::string> args;  // after "-C archive"
    int status;
    std::string message;
  };
  const std::string empty = dir_ / "empty";
  const std::vector<Case> cases = {
      {{"list", "-C", empty}, 1, "no archive in"},
      {{"extract", "-C", empty}, 1, "no archive in"},
      {{"stats", "-C", empty}, 1, "no archive in"},
      {{"remove", "-C", empty, "x.txt"}, 1, "no archive in"},
      {{"repack", "-C", empty}, 1, "no archive in"},
      {{"add", "-C", dir_ / "missing-folder", dir_ / "new.txt"}, 1, "no folder"},
      {{"extract", "absent.txt"}, 1, "not in the archive: absent.txt"},
      {{"list", "absent.txt"}, 1, "not in the archive: absent.txt"},
      {{"remove", "kept.txt", "absent.txt"}, 1, "not in the archive: absent.txt"},
      {{"add", "--as", "a:b.txt", dir_ / "new.txt"}, 2, "bad name \"a:b.txt\""},
      {{"add", "--as", "x", dir_ / "new.txt"}, 2, "at least two characters"},
      {{"add", "--as", std::string(254, 'n'), dir_ / "new.txt"}, 2, "at most 253"},
      {{"add", "--as", "tab\there.txt", dir_ / "new.txt"}, 2, "bad name"},
      {{"add", dir_ / "song.mp3"}, 2, "loose files under Resource/"},
      {{"add", dir_ / "sample.RAW"}, 2, "loose files under Resource/"},
      {{"add", dir_ / "nowhere.txt"}, 1, "cannot read"},
      {{"add"}, 2, "needs at least one file"},
      {{"add", "--as", "one.txt", dir_ / "new.txt", dir_ / "kept.txt"}, 2, "one file only"},
      {{"remove"}, 2, "needs at least one name"},
      {{"stats", "extra"}, 2, "takes no names"},
      {{"verify", "-C", empty}, 1, "no archive in"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"list", "--bogus"}, 2, "unknown option --bogus"},
      {{"extract", "-o"}, 2, "-o needs a value"},
      {{"extract", "-o", dir_ / "no-such-folder"}, 1, "does not exist"},
      {{}, 2, "usage: virelda-pak"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const auto r = Pak(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }
  // None of the refusals changed the archive.
  const auto list = Pak({"list"});
  EXPECT_EQ(0, list.status);
  EXPECT_NE(std::string::npos, list.out.find("\tkept.txt\t"));
  EXPECT_EQ(2, std::count(list.out.begin(), list.out.end(), '\n')) << list.out;
}

TEST_F(PakErrors, EveryCommandHasHelp) {
  for (const std::string command :
       {"list", "extract", "add", "remove", "stats", "verify", "repack"}) {
    const auto r = RunPak(dir_, {command, "--help"});
    EXPECT_EQ(0, r.status) << command;
    EXPECT_EQ(0u, r.out.find("usage: virelda-pak [-C DIR] " + command)) << r.out;
  }
  const auto r = RunPak(dir_, {"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("commands:"));
}

// A full disk: storing fails with the system's reason and the index on disk stays as it was.
TEST_F(PakErrors, FullDiskWhileAddingKeepsTheArchive) {
  const std::string stored = storage::EncodeName("new.txt");
  const std::string dataFile =
      archive_ + "/" + storage::DataFileName("data", storage::DataFileNumber(stored));
  std::filesystem::remove(dataFile);
  std::filesystem::create_symlink("/dev/full", dataFile);
  const std::string indexBefore = Slurp(archive_ + "/data.000");

  const auto r = Pak({"add", dir_ / "new.txt"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot store new.txt")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("No space left on device")) << r.err;
  EXPECT_TRUE(Slurp(archive_ + "/data.000") == indexBefore);
}

TEST_F(PakErrors, FullDiskWhileExtracting) {
  std::filesystem::create_directories(dir_ / "out");
  std::filesystem::create_symlink("/dev/full", dir_ / "out/kept.txt");
  const auto r = Pak({"extract", "-o", dir_ / "out"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("No space left on device")) << r.err;
}

// Two plain names whose scrambled forms differ in letter case alone cannot both be entries of
// the case-blind index: adding the second is refused instead of replacing the first.
TEST_F(PakErrors, ScrambledNamesEqualButForCaseAreRefused) {
  std::map<std::string, std::string> seen;
  std::string first, second;
  for (int i = 0; i < 200000 && second.empty(); ++i) {
    const std::string plain = "file" + std::to_string(i) + ".txt";
    std::string key = storage::EncodeName(plain);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto [it, inserted] = seen.emplace(key, plain);
    if (!inserted) {
      first = it->second;
      second = plain;
    }
  }
  ASSERT_FALSE(second.empty()) << "no colliding pair among the probed names";
  Spill(dir_ / first, "first");
  Spill(dir_ / second, "second");

  auto r = Pak({"add", dir_ / first});
  ASSERT_EQ(0, r.status) << r.err;
  r = Pak({"add", dir_ / second});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find(second + " cannot be stored")) << r.err;
  // Both in one call: refused before anything is stored.
  Spill(dir_ / "third.txt", "third");
  r = Pak({"add", dir_ / "third.txt", dir_ / second});
  EXPECT_EQ(1, r.status);

  std::filesystem::create_directories(dir_ / "out");
  r = Pak({"extract", "-o", dir_ / "out"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("first", Slurp(dir_ / ("out/" + first)));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("out/" + second)));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out/third.txt"));
}

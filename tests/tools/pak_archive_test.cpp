#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "storage/archive_format.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"
#include "storage/packed_archive.h"
#include "tests/tools/pak_test_support.h"

using namespace storage;

using format_test::SampleBytes;
using format_test::Slurp;
using format_test::Spill;
using pak_test::RunPak;

namespace {

struct Row {
  uint64_t storedSize = 0, contentSize = 0, offset = 0;
  std::string dataFile, name, stored;
};

// The rows of "list", by plain name.
std::map<std::string, Row> ParseList(const std::string& text) {
  std::map<std::string, Row> rows;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f.size() != 6) {
      ADD_FAILURE() << "bad list line: " << line;
      continue;
    }
    Row r{std::stoull(f[0]), std::stoull(f[1]), std::stoull(f[3]), f[2], f[4], f[5]};
    rows[r.name] = r;
  }
  return rows;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

class PakArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    archive_ = dir_ / "archive";
    std::filesystem::create_directories(archive_);
    std::filesystem::create_directories(dir_ / "in");
    // Enough names of several kinds that every one of the eight data files gets entries
    // (a repack swaps all eight files).
    const char* kinds[] = {"Tex_%02d.DDS", "notes %02d.txt", "model%02d.nx3", "ui-%02d.tga",
                           "level%02d.cfg"};
    std::set<int> dataFiles;
    for (int i = 0; i < 40; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, kinds[i % 5], i);
      const std::string content = SampleBytes(1 + (i * 7919) % 90000, i);
      Spill(dir_ / ("in/" + std::string(name)), content);
      originals_[name] = content;
      dataFiles.insert(storage::DataFileNumber(storage::EncodeName(name)));
    }
    ASSERT_EQ(8u, dataFiles.size()) << "the fixture must fill every data file";
  }

  pak_test::Result Pak(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", archive_});
    return RunPak(dir_, args);
  }

  void AddAll() {
    std::vector<std::string> args = {"add"};
    for (const auto& [name, content] : originals_) args.push_back(dir_ / ("in/" + name));
    const auto r = Pak(args);
    ASSERT_EQ(0, r.status) << r.err;
  }

  // Extracts everything into a fresh folder and compares with the originals (by lower name).
  void ExpectExtractMatches(const std::string& into, const std::set<std::string>& removed = {}) {
    std::filesystem::create_directories(dir_ / into);
    const auto r = Pak({"extract", "-o", dir_ / into});
    ASSERT_EQ(0, r.status) << r.err;
    for (const auto& [name, content] : originals_) {
      const std::string path = dir_ / (into + "/" + Lower(name));
      if (removed.count(name)) {
        EXPECT_FALSE(std::filesystem::exists(path)) << name;
        continue;
      }
      EXPECT_TRUE(Slurp(path) == content) << name << " differs after extraction";
    }
  }

  TempDir dir_;
  std::string archive_;
  std::map<std::string, std::string> originals_;
};

}  // namespace

TEST_F(PakArchive, AddListExtractRemoveRepackReopen) {
  AddAll();

  // list: plain names (lower case), scrambled stored names, sizes, data file, offset.
  auto rows = ParseList(Pak({"list"}).out);
  ASSERT_EQ(originals_.size(), rows.size());
  for (const auto& [name, content] : originals_) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(rows.count(Lower(name)));
    const Row& row = rows[Lower(name)];
    EXPECT_EQ(storage::EncodeName(name), row.stored);
    EXPECT_EQ(content.size(), row.storedSize);
    EXPECT_EQ(content.size(), row.contentSize);
    EXPECT_EQ(storage::DataFileName("data", storage::DataFileNumber(row.stored)), row.dataFile);
    // The bytes on disk: scrambled for dds/tga/nx3, plain otherwise, as the patcher stores them.
    const std::string dataFile = Slurp(archive_ + "/" + row.dataFile);
    ASSERT_LE(row.offset + row.storedSize, dataFile.size());
    std::string expected = content;
    if (storage::IsScrambledContentName(name))
      storage::ScrambleContent(reinterpret_cast<uint8_t*>(expected.data()), expected.size());
    EXPECT_TRUE(dataFile.substr(row.offset, row.storedSize) == expected);
  }
  EXPECT_EQ(2u, ParseList(Pak({"list", "TEX_0*.dds"}).out).size());  // Tex_00.DDS, Tex_05.DDS
  ExpectExtractMatches("out1");

  // Replacing an entry and removing others.
  originals_["notes 01.txt"] = "a new text";
  Spill(dir_ / "in/notes 01.txt", originals_["notes 01.txt"]);
  ASSERT_EQ(0, Pak({"add", dir_ / "in/notes 01.txt"}).status);
  const std::set<std::string> removed = {"Tex_00.DDS", "Tex_05.DDS", "ui-03.tga"};
  const auto rm = Pak({"remove", "tex_00.dds", "TEX_05.dds", "ui-03.*"});
  ASSERT_EQ(0, rm.status) << rm.err;
  EXPECT_NE(std::string::npos, rm.out.find("removed 3 entries"));
  EXPECT_EQ(originals_.size() - 3, ParseList(Pak({"list"}).out).size());

  const auto before = Pak({"stats"});
  ASSERT_EQ(0, before.status);
  EXPECT_EQ(std::string::npos, before.out.find("free space: 0 bytes")) << before.out;

  const auto repack = Pak({"repack"});
  ASSERT_EQ(0, repack.status) << repack.err << repack.out;
  const auto after = Pak({"stats"});
  EXPECT_NE(std::string::npos, after.out.find("free space: 0 bytes")) << after.out;
  EXPECT_NE(std::string::npos, after.out.find("released space: 0 bytes")) << after.out;
  EXPECT_NE(std::string::npos, after.out.find("repack would reclaim about 0 bytes")) << after.out;
  ExpectExtractMatches("out2", removed);
  const auto verify = Pak({"verify"});
  EXPECT_EQ(0, verify.status) << verify.err;
  EXPECT_NE(std::string::npos, verify.out.find("37 entries checked, 0 problems")) << verify.out;

  // The launcher's own file system opens the repacked archive and reads an entry.
  PackedArchive fs(platform::Env::Default(), archive_ + "/");
  ASSERT_TRUE(fs.OpenArchive().ok());
  EXPECT_EQ(originals_.size() - 3, fs.EntryCount());
  auto file = fs.Open(storage::EncodeName("notes 01.txt"), OpenMode::Read);
  ASSERT_TRUE(file);
  std::string bytes(file->GetSize(), '\0');
  ASSERT_EQ(static_cast<int32_t>(bytes.size()),
            file->Read(bytes.data(), static_cast<int32_t>(bytes.size())));
  EXPECT_EQ("a new text", bytes);
}

// What "add" makes of a small folder (two of the eight data files, one entry empty) repacks,
// verifies and extracts like any archive.
TEST_F(PakArchive, SmallArchiveWithAnEmptyFileRepacks) {
  Spill(dir_ / "in/zero.txt", "");
  const std::string tiny = originals_.begin()->first;
  ASSERT_EQ(0, Pak({"add", dir_ / ("in/" + tiny), dir_ / "in/zero.txt"}).status);
  std::set<std::string> dataFiles;
  for (int n = 1; n <= 8; ++n) {
    if (std::filesystem::exists(archive_ + "/" + storage::DataFileName("data", n)))
      dataFiles.insert(storage::DataFileName("data", n));
  }
  ASSERT_LT(dataFiles.size(), 8u);
  for (const char* step : {"added", "repacked"}) {
    SCOPED_TRACE(step);
    if (std::string(step) == "repacked") {
      const auto repack = Pak({"repack"});
      ASSERT_EQ(0, repack.status) << repack.err << repack.out;
    }
    const auto verify = Pak({"verify"});
    EXPECT_EQ(0, verify.status) << verify.err;
    EXPECT_NE(std::string::npos, verify.out.find("2 entries checked, 0 problems")) << verify.out;
    auto rows = ParseList(Pak({"list"}).out);
    ASSERT_TRUE(rows.count("zero.txt"));
    EXPECT_EQ(0u, rows["zero.txt"].storedSize);
    const std::string out = dir_ / (std::string("out-") + step);
    std::filesystem::create_directories(out);
    ASSERT_EQ(0, Pak({"extract", "-o", out}).status);
    EXPECT_TRUE(std::filesystem::exists(out + "/zero.txt"));
    EXPECT_EQ("", Slurp(out + "/zero.txt"));
    EXPECT_TRUE(Slurp(out + "/" + Lower(tiny)) == originals_[tiny]);
  }
}

// A kill inside a repack's swap leaves "data.000" missing; the launcher's next opening completes
// the swap. The reading commands read the archive in that completed form and move no file; a
// lone "data.000.new" (a first save cut short) is no archive.
TEST_F(PakArchive, AnInterruptedSwapIsReadAsItsNextOpeningWillFindIt) {
  namespace fs = std::filesystem;
  AddAll();
  const std::string side = dir_ / "before";
  fs::copy(archive_, side);
  const std::set<std::string> removed = {"Tex_00.DDS", "ui-03.tga"};
  ASSERT_EQ(0, Pak({"remove", "tex_00.dds", "ui-03.tga"}).status);
  ASSERT_EQ(0, Pak({"repack"}).status);
  // The committed swap: the repacked set as ".new", the old index as "data.000.old", data files
  // 1-3 already swapped (their old form beside them), 4-8 not yet.
  for (const fs::directory_entry& e : fs::directory_iterator(archive_)) {
    fs::rename(e.path(), e.path().string() + ".new");
  }
  fs::copy_file(side + "/data.000", archive_ + "/data.000.old");
  for (int n = 1; n <= 8; ++n) {
    const std::string name = storage::DataFileName("data", n);
    if (n <= 3) {
      fs::rename(archive_ + "/" + name + ".new", archive_ + "/" + name);
      fs::copy_file(side + "/" + name, archive_ + "/" + name + ".old");
    } else {
      fs::copy_file(side + "/" + name, archive_ + "/" + name);
    }
  }
  auto listing = [&] {
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(archive_))
      names.insert(e.path().filename().string() + " " + std::to_string(fs::file_size(e.path())));
    return names;
  };
  const std::set<std::string> files = listing();

  const auto verify = Pak({"verify"});
  EXPECT_EQ(0, verify.status) << verify.err;
  EXPECT_NE(std::string::npos, verify.out.find("38 entries checked, 0 problems")) << verify.out;
  EXPECT_EQ(originals_.size() - 2, ParseList(Pak({"list"}).out).size());
  ExpectExtractMatches("out", removed);
  EXPECT_EQ(0, Pak({"stats"}).status);
  EXPECT_EQ(files, listing()) << "a reading command moved a file";

  // The launcher's opening completes the swap and finds the same entries.
  {
    PackedArchive archive(platform::Env::Default(), archive_ + "/");
    ASSERT_TRUE(archive.OpenArchive().ok());
    EXPECT_EQ(originals_.size() - 2, archive.EntryCount());
  }
  EXPECT_TRUE(fs::exists(archive_ + "/data.000"));

  fs::remove(archive_ + "/data.000.old");
  fs::rename(archive_ + "/data.000", archive_ + "/data.000.new");
  const auto lone = Pak({"verify"});
  EXPECT_EQ(1, lone.status);
  EXPECT_NE(std::string::npos, lone.err.find("no archive in")) << lone.err;
}

// A compressing repack stores blocks; extraction still gives the original bytes.
TEST_F(PakArchive, CompressedRepackExtractsIdentically) {
  AddAll();
  const auto repack = Pak({"repack", "--compress"});
  ASSERT_EQ(0, repack.status) << repack.err;
  size_t compressed = 0;
  for (const auto& [unused, row] : ParseList(Pak({"list"}).out)) {
    if (row.storedSize < row.contentSize) ++compressed;
  }
  EXPECT_GT(compressed, 0u);
  ExpectExtractMatches("out");
}

// Archives made elsewhere: names that would leave the output folder and entries that cannot be
// read are refused one by one; the readable ones are still extracted.
TEST_F(PakArchive, ExtractRefusesUnsafeAndDamagedEntries) {
  const std::string good = "good bytes";
  std::string damaged = storage::CompressBlock(SampleBytes(5000, 2));
  damaged.resize(damaged.size() - 10);
  struct Entry {
    std::string name, bytes;
  };
  const std::vector<Entry> entries = {{"..", "x"},
                                      {"sub/../../escape.txt", "x"},
                                      {"ok.txt", good},
                                      {"broken.bin", damaged},
                                      {"nested\\dir\\file.txt", good}};
  std::map<int, std::string> dataFiles;
  std::vector<storage::IndexRecord> records;
  for (const Entry& e : entries) {
    std::string& data = dataFiles[storage::DataFileNumber(e.name)];
    records.push_back(
        {e.name, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(e.bytes.size())});
    data += e.bytes;
  }
  records.push_back({"past-the-end.txt", 1u << 30, 10});
  // A second name over the bytes of ok.txt, in the same data file.
  std::string twin;
  for (int i = 0; twin.empty(); ++i) {
    const std::string candidate = "twin" + std::to_string(i) + ".txt";
    if (storage::DataFileNumber(candidate) == storage::DataFileNumber("ok.txt")) twin = candidate;
  }
  records.push_back({twin, records[2].offset, records[2].size});
  for (const auto& [number, data] : dataFiles)
    Spill(archive_ + "/" + storage::DataFileName("data", number), data);
  Spill(archive_ + "/data.000", storage::SerializeIndex(records));

  std::filesystem::create_directories(dir_ / "out");
  const auto r = Pak({"extract", "-o", dir_ / "out"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("..: not a usable file name")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("escape.txt: not a usable file name")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("broken.bin: cannot read")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("past-the-end.txt: cannot read")) << r.err;
  EXPECT_EQ(good, Slurp(dir_ / "out/ok.txt"));
  EXPECT_EQ(good, Slurp(dir_ / "out/nested/dir/file.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.txt"));

  const auto verify = Pak({"verify"});
  EXPECT_EQ(1, verify.status);
  EXPECT_NE(std::string::npos, verify.err.find("broken.bin: its compressed block is damaged"))
      << verify.err;
  EXPECT_NE(std::string::npos, verify.err.find("past-the-end.txt: its range lies past the end"))
      << verify.err;
  EXPECT_NE(std::string::npos, verify.err.find(" overlaps ")) << verify.err;
  EXPECT_NE(std::string::npos, verify.out.find("7 entries checked, 3 problems")) << verify.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "broken.bin"));
}

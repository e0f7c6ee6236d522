/*
 * Checks the index file: each record is a length byte, the name, then offset and size as
 * little-endian 32-bit numbers, and the whole file is XORed with ScrambleTable by one counter that
 * wraps at 256. ParseIndex keeps the complete records of a cut file, the first record of each name
 * with case ignored, and each name up to its first zero byte. IndexReader hands out every record
 * and always advances on junk. Data file numbers are checked against hand-worked values and a
 * Python reference, and the writer refuses names that cannot be read back as written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "storage/archive_format.h"
#include "tests/storage/format_test_support.h"

using namespace storage;

namespace {

// The plain (unscrambled) record, laid out by hand.
std::string PlainRecord(const std::string& name, uint32_t offset, uint32_t size) {
  // The length byte counts the whole name, zero bytes included, so a name of 256 bytes or more
  // cannot be laid out.
  std::string r(1, static_cast<char>(name.size()));
  r += name;
  for (uint32_t v : {offset, size})
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return r;
}

std::string Scramble(std::string plain) {
  // One counter runs across the whole file and does not restart for each record.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= static_cast<char>(ScrambleTable[i % 256]);
  return plain;
}

}  // namespace

TEST(FormatIndex, RecordsAreScrambledWithOneCounterAcrossRecords) {
  // Long names push the counter past 256 so that the table wraps within the file.
  const std::vector<IndexRecord> records = {
      {"first", 0, 100}, {std::string(250, 'x'), 100, 0xFFFFFFFFu}, {"z", 0xDEADBEEFu, 7}};
  std::string plain;
  for (const auto& r : records) plain += PlainRecord(r.name, r.offset, r.size);
  // Makes sure the table wraps inside the file, at byte 256.
  ASSERT_GT(plain.size(), 256u);

  const std::string bytes = SerializeIndex(records);
  EXPECT_TRUE(bytes == Scramble(plain));

  const std::vector<IndexRecord> back = ParseIndex(bytes);
  ASSERT_EQ(3u, back.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].name, back[i].name);
    EXPECT_EQ(records[i].offset, back[i].offset);
    EXPECT_EQ(records[i].size, back[i].size);
  }
}

TEST(FormatIndex, EmptyIndexIsAnEmptyArchive) {
  EXPECT_TRUE(ParseIndex("").empty());
  EXPECT_TRUE(SerializeIndex({}).empty());
}

// Every cut of the file keeps exactly the records that are complete before it.
TEST(FormatIndex, CutIndexKeepsTheCompleteRecords) {
  // The empty name gives a record of only the length byte and the two numbers, nine bytes.
  const std::vector<IndexRecord> records = {{"alpha", 1, 2}, {"", 3, 4}, {"gamma.dds", 5, 6}};
  std::vector<size_t> ends;
  std::string plain;
  for (const auto& r : records) {
    plain += PlainRecord(r.name, r.offset, r.size);
    ends.push_back(plain.size());
  }
  const std::string bytes = Scramble(plain);
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= cut) ++complete;
    const auto parsed = ParseIndex(std::string_view(bytes).substr(0, cut));
    ASSERT_EQ(complete, parsed.size()) << "cut at " << cut;
    if (complete) {
      EXPECT_EQ(records[complete - 1].name, parsed.back().name);
    }
  }
}

TEST(FormatIndex, FirstRecordOfANameStands) {
  const std::string bytes =
      SerializeIndex({{"Music.MP3", 1, 10}, {"other", 2, 20}, {"music.mp3", 3, 30}});
  const auto parsed = ParseIndex(bytes);
  // The later "music.mp3" equals "Music.MP3" with case ignored and is dropped, leaving two
  // records.
  ASSERT_EQ(2u, parsed.size());
  EXPECT_EQ("Music.MP3", parsed[0].name);
  EXPECT_EQ(1u, parsed[0].offset);
  EXPECT_EQ("other", parsed[1].name);

  // The reader itself hands out every record; the dropping is ParseIndex's.
  IndexReader reader(bytes);
  IndexRecord r;
  int count = 0;
  while (reader.Next(r)) ++count;
  EXPECT_EQ(3, count);
  // The reader stops exactly at the end, having consumed all three records.
  EXPECT_EQ(bytes.size(), reader.Position());
}

TEST(FormatIndex, NameEndsAtItsFirstZeroByte) {
  const std::string bytes =
      Scramble(PlainRecord(std::string("ab\0cd", 5), 9, 8) + PlainRecord("next", 1, 1));
  const auto parsed = ParseIndex(bytes);
  ASSERT_EQ(2u, parsed.size());
  EXPECT_EQ("ab", parsed[0].name);
  EXPECT_EQ(9u, parsed[0].offset);
  EXPECT_EQ("next", parsed[1].name);
}

TEST(FormatIndex, NamesTheIndexCannotHoldAreRefused) {
  // A name the index could not read back as written: too long for its length byte, or cut at
  // a 0 byte (where it could read back as another entry's name).
  const std::string refused[] = {std::string(256, 'a'), std::string(300, 'q'),
                                 std::string("data\0model/a.txt", 16), std::string("\0", 1)};
  IndexWriter writer;
  // 255 bytes is the longest name the length byte allows, and it is accepted.
  EXPECT_TRUE(writer.Append(std::string(255, 'a'), 0, 1));
  const size_t before = writer.Bytes().size();
  std::vector<IndexRecord> records;
  for (const std::string& name : refused) {
    EXPECT_FALSE(writer.Append(name, 0, 1)) << name.size();
    records.push_back({name, 0, 1});
  }
  // Refused appends leave no bytes behind.
  EXPECT_EQ(before, writer.Bytes().size());
  records.push_back({"kept", 2, 3});
  size_t skipped = 0;
  // SerializeIndex skips the same four names and counts them, so only "kept" is written.
  const auto parsed = ParseIndex(SerializeIndex(records, &skipped));
  EXPECT_EQ(std::size(refused), skipped);
  ASSERT_EQ(1u, parsed.size());
  EXPECT_EQ("kept", parsed[0].name);
}

TEST(FormatIndex, ParsingSurvivesAnyBytes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string junk(rng() % 600, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    IndexReader reader(junk);
    IndexRecord r;
    size_t last = 0;
    // Position must advance with each record and stay within the input, so no junk makes the
    // reader loop or read past the end.
    while (reader.Next(r)) {
      ASSERT_GT(reader.Position(), last);
      ASSERT_LE(reader.Position(), junk.size());
      ASSERT_LE(r.name.size(), 255u);
      last = reader.Position();
    }
  }
}

TEST(FormatDataFile, NumberOfKnownNames) {
  struct Case {
    std::string name;
    int number;
  };
  // Values worked out by hand from h = h * 31 + c in signed 32-bit arithmetic.
  const std::vector<Case> cases = {
      {"", 1},    // h = 0
      {"a", 2},   // 97 mod 8 = 1
      {"A", 2},   // upper case counts as lower
      {"ab", 2},  // 97 * 31 + 98 = 3105, mod 8 = 1
      {"AB", 2},
      {"abc", 3},                   // 3105 * 31 + 99 = 96354, mod 8 = 2
      {std::string(1, '\x80'), 1},  // -128 negated: 128 mod 8 = 0
      {std::string(1, '\xFF'), 2},  // -1 negated: 1
      {"ivfjaennu", 1},             // h is exactly -2^31, which negation leaves alone; remainder 0
      {"IVFJAENNU", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.number, DataFileNumber(c.name)) << c.name;
}

// A reference in Python's unbounded integers for many names, high bytes and wrap-around included.
TEST(FormatDataFile, AgreesWithAnIndependentReference) {
  if (!format_test::kPythonReachable) GTEST_SKIP() << format_test::kWhyNoPython;
  TempDir dir;
  std::mt19937 rng(5);
  std::ostringstream names;
  std::vector<std::string> list;
  for (int i = 0; i < 3000; ++i) {
    std::string name(1 + rng() % 60, '\0');
    for (char& c : name) c = static_cast<char>(1 + rng() % 255);
    list.push_back(name);
    for (unsigned char c : name) names << static_cast<int>(c) << ' ';
    names << '\n';
  }
  format_test::Spill(dir / "names", names.str());
  // The reference treats bytes as signed chars, folds only A to Z, wraps h to 32 bits, negates a
  // negative h except -2^31, and adds one to the remainder modulo 8, so each number is 1 to 8.
  ASSERT_EQ(0, format_test::RunPython(dir, R"(
out = []
for line in open('names'):
    h = 0
    for v in map(int, line.split()):
        c = v - 256 if v >= 128 else v
        if 65 <= c <= 90:
            c += 32
        h = (h * 31 + c) & 0xFFFFFFFF
    if h >= 2**31:
        h -= 2**32
    if h < 0 and h != -2**31:
        h = -h
    r = abs(h) % 8 * (1 if h >= 0 else -1)
    out.append(str(r + 1))
open('numbers', 'w').write('\n'.join(out))
)"));
  // One number per line, in the order the names were written, so they pair with list.
  std::istringstream numbers(format_test::Slurp(dir / "numbers"));
  for (const std::string& name : list) {
    int expected = 0;
    ASSERT_TRUE(numbers >> expected);
    ASSERT_EQ(expected, DataFileNumber(name));
  }
}

TEST(FormatDataFile, NamesAndCaseInsensitiveComparison) {
  // kDataFileBaseName gives "data", and the number is written with three digits.
  EXPECT_EQ("data.001", DataFileName(kDataFileBaseName, 1));
  EXPECT_EQ("data.008", DataFileName("data", 8));
  EXPECT_EQ("x.123", DataFileName("x", 123));
  EXPECT_TRUE(ArchiveNamesEqual("Data/Tex.DDS", "data/tex.dds"));
  EXPECT_FALSE(ArchiveNamesEqual("a", "ab"));
  EXPECT_FALSE(ArchiveNamesEqual("\xC4", "\xE4"));  // only ASCII letters fold
}

/*
 * Checks the name scrambler against its frozen tables: table properties, round trips of random
 * names of every length, edge cases, plain names mistaken for scrambled ones, arbitrary bytes, and
 * byte-for-byte agreement with a Python reimplementation. The Python script in the last test
 * spells out the scheme these tests assume. It lowercases the name and pushes each byte through
 * NameEncodeTable a key-dependent number of times. It then puts a check character from
 * NameAlphabet in front, swaps two positions, and appends the alphabet character of the starting
 * key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "storage/name_scrambler.h"
#include "tests/storage/format_test_support.h"

using namespace storage;

namespace {

// Printable ASCII from space to tilde minus the nine quoted characters: 95 - 9 = 86 characters,
// the set IsNameCharacter must accept, as the first test checks.
const std::string kNameCharacters = [] {
  std::string s;
  for (int c = 32; c <= 126; ++c)
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) == std::string_view::npos)
      s.push_back(static_cast<char>(c));
  return s;
}();

// ASCII-only lowering, the same as the Python reference's lower(); bytes outside A-Z, high bytes
// included, pass unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// NameAlphabet is read as an 84-entry array; that count is fixed here and in every test below.
bool InAlphabet(char c) {
  return std::find(NameAlphabet, NameAlphabet + 84, c) != NameAlphabet + 84;
}

// Compares the last four characters case-insensitively; names shorter than four never match.
bool EndsInOgg(const std::string& s) {
  return s.size() >= 4 && Lower(s.substr(s.size() - 4)) == ".ogg";
}

// Draws only from kNameCharacters, so every character has an image in NameEncodeTable and a round
// trip is possible.
std::string RandomName(std::mt19937& rng, size_t length) {
  std::string s(length, ' ');
  for (char& c : s) c = kNameCharacters[rng() % kNameCharacters.size()];
  return s;
}

}  // namespace

// The frozen tables hold the properties the scrambler relies on.
TEST(FormatNameScrambler, TablesHaveTheirProperties) {
  ASSERT_EQ(86u, kNameCharacters.size());
  std::set<int> images;
  for (int c = 0; c < 128; ++c) {
    const bool nameChar = IsNameCharacter(static_cast<char>(c));
    EXPECT_EQ(nameChar, kNameCharacters.find(static_cast<char>(c)) != std::string::npos) << c;
    if (nameChar) {
      // Each name character maps to another name character and NameDecodeTable undoes it, so
      // repeated encoding passes never leave the set.
      ASSERT_TRUE(IsNameCharacter(static_cast<char>(NameEncodeTable[c]))) << c;
      images.insert(NameEncodeTable[c]);
      EXPECT_EQ(c, NameDecodeTable[NameEncodeTable[c]]) << c;
    } else {
      // Characters outside the set map to 0 both ways, and 0 maps to 0 again, so a rejected byte
      // stays 0 through every pass.
      EXPECT_EQ(0, NameEncodeTable[c]) << c;
      EXPECT_EQ(0, NameDecodeTable[c]) << c;
    }
  }
  EXPECT_EQ(86u, images.size());  // one-to-one

  // 33..126 is 94 characters; ten are excluded, leaving exactly 84, so 84 distinct members means
  // the alphabet is that whole range: space and dot are never in it, though both are name
  // characters.
  std::set<char> alphabet(NameAlphabet, NameAlphabet + 84);
  EXPECT_EQ(84u, alphabet.size());
  for (char c : alphabet) {
    EXPECT_TRUE(c >= 33 && c <= 126 &&
                std::string_view("\"*./:<>?\\|").find(c) == std::string::npos)
        << c;
  }
  // The key step is (k + M*c + A) % K with 0 replaced by K, so keys stay in 1..K; K below 84 keeps
  // every key an index into NameAlphabet.
  EXPECT_GT(KeyStepMultiplier, 0u);
  EXPECT_GT(KeyStepAddend, 0u);
  EXPECT_GT(KeyModulus, 0u);
  EXPECT_LT(KeyModulus, 84u);
  // The swaps use positions int(n*FA) and int(n*FB); fractions strictly between 0 and 1 keep both
  // inside a middle of n characters.
  EXPECT_GT(SwapFractionA, SwapFractionB);
  EXPECT_LT(SwapFractionA, 1.0f);
  EXPECT_GT(SwapFractionB, 0.0f);
}

// Every length from 2 to 255 name characters, many random names each.
TEST(FormatNameScrambler, RandomNamesRoundTrip) {
  // A fixed seed makes any failing name reproducible.
  std::mt19937 rng(20261215);
  size_t oggEndings = 0;
  for (size_t length = 2; length <= 255; ++length) {
    for (int round = 0; round < 80; ++round) {
      const std::string name = RandomName(rng, length);
      const std::string encoded = EncodeName(name);
      // The check character in front and the starting key's character at the end add two.
      ASSERT_EQ(length + 2, encoded.size()) << name;
      for (char c : encoded) ASSERT_TRUE(IsNameCharacter(c)) << name << " -> " << encoded;
      ASSERT_TRUE(InAlphabet(encoded.front())) << encoded;
      ASSERT_TRUE(InAlphabet(encoded.back())) << encoded;
      // The final alphabet character can complete a ".ogg" ending, and IsEncodedName rejects such
      // names, so they cannot round-trip and are only counted.
      if (EndsInOgg(encoded)) {
        ++oggEndings;
        EXPECT_FALSE(IsEncodedName(encoded));
        continue;
      }
      ASSERT_TRUE(IsEncodedName(encoded)) << encoded;
      // The result is the lowercased name, since encoding lowers first.
      ASSERT_EQ(Lower(name), DecodeName(encoded)) << name << " -> " << encoded;
    }
  }
  // Such an ending needs three particular middle characters plus a matching key character, so it
  // stays rare among the 254 * 80 = 20,320 names.
  EXPECT_LT(oggEndings, 10u);
}

TEST(FormatNameScrambler, EdgeCases) {
  // Names under two characters are only lowercased, with no check or key character added.
  EXPECT_EQ("", EncodeName(""));
  EXPECT_EQ("a", EncodeName("A"));  // no scrambled form for one character
  EXPECT_EQ("a", DecodeName(EncodeName("A")));
  EXPECT_EQ("ab", DecodeName(EncodeName("aB")));
  // Case is folded before scrambling, so names differing only in case share one stored form.
  EXPECT_EQ(EncodeName("data/tex.dds"), EncodeName("DATA/Tex.DDS"));

  // A character outside the name characters becomes a 0 byte, which cuts zero-terminated text.
  const std::string withSlash = EncodeName("data/tex.dds");
  // '/' is not a name character and 0xE9 is above 127; each becomes a single 0 byte.
  EXPECT_EQ(1, std::count(withSlash.begin(), withSlash.end(), '\0'));
  const std::string withHighByte = EncodeName("caf\xE9.txt");
  EXPECT_EQ(1, std::count(withHighByte.begin(), withHighByte.end(), '\0'));

  // ".ogg" names are never taken for scrambled ones, whatever their first character.
  for (std::string tail : {".ogg", ".OGG", ".oGg"}) {
    // Every alphabet character is tried in front, so one of them is the right check character for
    // the middle, yet the ".ogg" ending must still keep each name unrecognised and undecoded.
    const std::string middle = "music/theme" + tail.substr(0, 3);
    for (char first : std::string(NameAlphabet, 84)) {
      const std::string name = first + middle + tail.substr(3);
      ASSERT_FALSE(IsEncodedName(name)) << name;
      ASSERT_EQ(name, DecodeName(name));
    }
  }
  // Too short to be scrambled.
  EXPECT_FALSE(IsEncodedName("abc"));
  // Under four characters there is no middle between the check and key characters.
  EXPECT_EQ("abc", DecodeName("abc"));
}

// A plain name whose first character happens to be the check character of its middle part is
// taken for a scrambled one and decoded into other text; the others come back unchanged.
TEST(FormatNameScrambler, PlainNamesThatLookScrambled) {
  // The check character always lies in NameAlphabet, a subset of kNameCharacters, so exactly one
  // of the 86 first characters matches the fixed middle "eadme.tx".
  size_t lookalikes = 0;
  for (char first : kNameCharacters) {
    const std::string name = std::string(1, first) + "eadme.txt";
    if (!IsEncodedName(name)) {
      EXPECT_EQ(name, DecodeName(name));
      continue;
    }
    ++lookalikes;
    const std::string decoded = DecodeName(name);
    // Decoding drops the check and key characters.
    EXPECT_EQ(name.size() - 2, decoded.size());
    EXPECT_NE(name, decoded);
  }
  EXPECT_EQ(1u, lookalikes);  // exactly one check character fits a given middle part
}

TEST(FormatNameScrambler, AnyBytesAreSafe) {
  std::mt19937 rng(3);
  // Random lengths 0..39 with bytes of any value, including 0 and high bytes; only output sizes
  // are checked.
  for (int round = 0; round < 20000; ++round) {
    std::string junk(rng() % 40, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    const std::string encoded = EncodeName(junk);
    EXPECT_EQ(junk.size() < 2 ? junk.size() : junk.size() + 2, encoded.size());
    const std::string decoded = DecodeName(junk);
    // DecodeName either returns the input as it is or strips two characters.
    EXPECT_TRUE(decoded.size() == junk.size() || decoded.size() + 2 == junk.size());
  }
}

// A second implementation of the scrambler, written in Python from the format's description
// and fed the same tables, must agree on every name: encoding, recognition and decoding.
TEST(FormatNameScrambler, AgreesWithAnIndependentReference) {
  if (!format_test::kPythonReachable) GTEST_SKIP() << format_test::kWhyNoPython;
  TempDir dir;
  std::ostringstream tables;
  // Tables go as decimal text, one line each, in the order the script reads lines[0] to lines[4].
  for (int c = 0; c < 128; ++c) tables << int(NameEncodeTable[c]) << ' ';
  tables << '\n';
  for (int c = 0; c < 128; ++c) tables << int(NameDecodeTable[c]) << ' ';
  tables << '\n';
  for (char c : std::string(NameAlphabet, 84)) tables << int(static_cast<unsigned char>(c)) << ' ';
  tables << '\n' << KeyStepMultiplier << ' ' << KeyStepAddend << ' ' << KeyModulus << '\n';
  // Nine significant digits reproduce any float exactly; the script then rounds through struct's
  // 4-byte float, giving the same values as the C++ constants.
  tables.precision(9);
  tables << SwapFractionA << ' ' << SwapFractionB << '\n';
  format_test::Spill(dir / "tables", tables.str());

  std::mt19937 rng(77);
  // Fixed cases, random plain names up to 255 characters, already scrambled names that exercise
  // decoding, and junk bytes in 1..255.
  std::vector<std::string> names = {"ab", "data/tex.dds", "Sound/Theme.OGG", "readme.txt"};
  for (int i = 0; i < 400; ++i) names.push_back(RandomName(rng, 2 + rng() % 254));
  for (int i = 0; i < 400; ++i) names.push_back(EncodeName(RandomName(rng, 2 + rng() % 60)));
  for (int i = 0; i < 200; ++i) {
    std::string junk(2 + rng() % 30, '\0');
    for (char& c : junk) c = static_cast<char>(1 + rng() % 255);
    names.push_back(junk);
  }
  std::ostringstream list;
  for (const std::string& name : names) {
    // One name per line as space-separated byte values, so any byte survives the text file.
    for (unsigned char c : name) list << int(c) << ' ';
    list << '\n';
  }
  format_test::Spill(dir / "names", list.str());
  // The script writes three lines per name into "expected": the encoded bytes, 1 or 0 for
  // recognition, and the decoded bytes; a nonzero exit status fails here.
  ASSERT_EQ(0, format_test::RunPython(dir, R"(
import struct
lines = open('tables').read().split('\n')
enc = list(map(int, lines[0].split())); dec = list(map(int, lines[1].split()))
alpha = list(map(int, lines[2].split()))
M, A, K = map(int, lines[3].split())
FA, FB = (struct.unpack('f', struct.pack('f', float(x)))[0] for x in lines[4].split())

def lower(b): return [c + 32 if 65 <= c <= 90 else c for c in b]
def step(k, c):
    k = (k + M * c + A) % K
    return k if k else K
def swaps(s):
    n = len(s)
    a = int(n * FA); s[0], s[a] = s[a], s[0]
    b = int(n * FB); s[1], s[b] = s[b], s[1]
def encode(b):
    s = lower(b); n = len(s)
    if n < 2: return s
    k0 = (n + sum(M * c + A for c in s)) % K or K
    k = k0
    for i in range(n):
        c = s[i]; x = c
        for _ in range(k): x = enc[x] if x < 128 else 0
        s[i] = x; k = step(k, c)
    check = alpha[sum(s) % 84]
    swaps(s)
    return [check] + s + [alpha[k0]]
def is_encoded(b):
    if len(b) < 4: return False
    if bytes(lower(b[-4:])) == b'.ogg': return False
    return b[0] == alpha[sum(b[1:-1]) % 84]
def decode(b):
    if not is_encoded(b): return list(b)
    if b[-1] not in alpha: return list(b)
    k = alpha.index(b[-1])
    if k == 0: return list(b)
    m = list(b[1:-1]); swaps(m)
    for i in range(len(m)):
        x = m[i]
        for _ in range(k): x = dec[x] if x < 128 else 0
        m[i] = x; k = step(k, x)
    return m

out = []
for line in open('names').read().split('\n')[:-1]:
    b = list(map(int, line.split()))
    out.append(' '.join(map(str, encode(b))))
    out.append('1' if is_encoded(b) else '0')
    out.append(' '.join(map(str, decode(b))))
open('expected', 'w').write('\n'.join(out) + '\n')
)"));
  std::istringstream expected(format_test::Slurp(dir / "expected"));
  // Formats bytes exactly as the script joins them, unsigned and single-space separated, so the
  // lines compare as plain strings.
  auto bytesOf = [](const std::string& s) {
    std::ostringstream o;
    bool first = true;
    for (unsigned char c : s) {
      o << (first ? "" : " ") << int(c);
      first = false;
    }
    return o.str();
  };
  // Lines are read in the order the names were written; a file that runs short fails the getline
  // assertions.
  for (const std::string& name : names) {
    std::string encodedLine, recognisedLine, decodedLine;
    ASSERT_TRUE(std::getline(expected, encodedLine));
    ASSERT_TRUE(std::getline(expected, recognisedLine));
    ASSERT_TRUE(std::getline(expected, decodedLine));
    ASSERT_EQ(encodedLine, bytesOf(EncodeName(name))) << name;
    ASSERT_EQ(recognisedLine == "1", IsEncodedName(name)) << name;
    ASSERT_EQ(decodedLine, bytesOf(DecodeName(name))) << name;
  }
}

/*
 * Checks which names get their contents scrambled, going by the extension in the last path
 * component with either slash as a separator. Scrambling XORs each byte with ScrambleTable at a
 * position that wraps every 256 bytes and can start part-way, so pieces agree with a whole pass
 * and a second pass restores the plain bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/archive_format.h"
#include "storage/content_scrambling.h"

using namespace storage;

TEST(FormatContentScrambling, WhichNamesAreScrambled) {
  struct Case {
    const char* name;
    bool scrambled;
  };
  const std::vector<Case> cases = {
      {"a.mp3", true},           {"a.raw", true},         {"a.dds", true},
      {"a.tga", true},           {"a.naf", true},         {"a.nx3", true},
      {"a.cob", true},           {"a.nfm", true},         {"Data/Tex.DDS", true},
      {"archive.tar.raw", true}, {"dir\\x.Tga", true},    {"a.txt", false},
      {"a.ddsx", false},         {"a.dd", false},         {".dds", false},
      {"dir/.dds", false},       {"x.dds/readme", false}, {"x.dds\\readme", false},
      {"noextension", false},    {"trailing.", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.scrambled, IsScrambledContentName(c.name)) << c.name;
  EXPECT_EQ("dds", NameExtension("a.b/c.d.dds"));
  EXPECT_EQ("", NameExtension("a.b/c"));
}

// 300 bytes use table positions 0 to 255 and then 0 to 43 again; a second pass restores them.
TEST(FormatContentScrambling, TablePositionsWrapAndPiecesAgree) {
  std::vector<uint8_t> plain(300);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> whole = plain;
  ScrambleContent(whole.data(), whole.size());
  for (size_t i = 0; i < 300; ++i) {
    // Byte i is XORed with the table entry at i modulo 256, written here as i - 256 for the last
    // 44 bytes.
    ASSERT_EQ(plain[i] ^ ScrambleTable[i < 256 ? i : i - 256], whole[i]) << i;
  }
  std::vector<uint8_t> pieces = plain;
  // The third argument is the starting position, so the second piece continues the table at 100
  // instead of restarting at 0.
  ScrambleContent(pieces.data(), 100, 0);
  ScrambleContent(pieces.data() + 100, 200, 100);
  EXPECT_EQ(whole, pieces);
  ScrambleContent(whole.data(), whole.size());
  EXPECT_EQ(plain, whole);
}

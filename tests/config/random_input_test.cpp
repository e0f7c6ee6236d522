// Every parser of this folder survives arbitrary bytes (run under the sanitizers).
#include <gtest/gtest.h>

#include <random>

#include "config/codec.h"
#include "config/command_line.h"
#include "config/executable_block.h"
#include "config/format.h"
#include "config/xenv_struct.h"
#include "config/xenv_text.h"
#include "temp_dir.h"

namespace {

std::string RandomText(std::mt19937& rng, size_t maxLength, std::string_view alphabet) {
  std::string s(rng() % (maxLength + 1), '\0');
  for (char& c : s) c = alphabet.empty() ? char(rng()) : alphabet[rng() % alphabet.size()];
  return s;
}

TEST(RandomInput, FormatterStaysWithinItsLimit) {
  std::mt19937 rng(1);
  for (int i = 0; i < 3000; ++i) {
    const std::string format = RandomText(rng, 40, "%%%%dsxXcnfegpu*.-+ #0123456789hlLIqjzt$>abc");
    const size_t limit = rng() % 300;
    const std::string out = Format(limit, format, int(rng()), "text", -1.5e300, 7u);
    ASSERT_LE(out.size(), limit) << format;
  }
}

TEST(RandomInput, SettingsTextAndBlocksNeverBreakTheStore) {
  std::mt19937 rng(2);
  for (int i = 0; i < 2000; ++i) {
    XEnvStruct env;
    const std::string text = RandomText(rng, 200, i % 2 ? "" : "SNFVQTX:;.\n\r-+0123456789eab ");
    ApplyConfigText(env, text);
    const std::string saved = ComposeConfigText(env);
    XEnvStruct again;
    ASSERT_TRUE(ApplyConfigText(again, saved)) << saved;  // what is written reads back
    EXPECT_EQ(ComposeConfigText(again), saved);
    SplitArguments(text, ";\n", true, true);
    env.ImportCommandLine(text.c_str());
  }
}

TEST(RandomInput, DecodersRefuseOrDecodeGarbage) {
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = "EV" + std::string("\x00\x00\x03\x00", 4) + RandomText(rng, 64, "");
    if (i % 3 == 0) bytes[6 + rng() % 4] = char(rng() % 4);  // small length fields
    std::vector<uint8_t> out;
    for (int id = 0; id < 4; ++id) {
      XEncrypt::GetCodec(id).Decode("EV", 0x30000, reinterpret_cast<const uint8_t*>(bytes.data()),
                                    bytes.size(), out);
    }
  }
}

TEST(RandomInput, DamagedExecutablesGiveNoBlockOrABlockWithinTheFile) {
  TempDir dir;
  std::mt19937 rng(4);
  const std::string heads[] = {std::string("\x7F" "ELF\x02\x01\x01", 7), std::string("\x7F" "ELF\x01\x02\x01", 7),
                               "MZ"};
  for (int i = 0; i < 600; ++i) {
    std::string bytes = heads[i % 3] + RandomText(rng, 600, "");
    if (i % 3 == 2 && bytes.size() > 64) bytes[60] = char(rng() % 200), bytes[61] = bytes[62] = bytes[63] = 0;
    const std::string path = dir.Write("exe", bytes);
    std::string block;
    if (ReadAppendedBlock(path, block)) {
      ASSERT_LT(block.size(), bytes.size());
      EXPECT_EQ(bytes.substr(bytes.size() - block.size()), block);
    }
  }
}

}  // namespace

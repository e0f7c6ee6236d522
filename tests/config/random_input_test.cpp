// Every parser of this folder survives arbitrary bytes (run under the sanitizers).
#include <gtest/gtest.h>

#include <random>

#include "config/codec.h"
#include "config/command_line.h"
#include "config/executable_block.h"
#include "config/format.h"
#include "config/settings_tree.h"
#include "config/settings_text.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

using namespace config;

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
    SettingsTree env;
    const std::string text = RandomText(rng, 200, i % 2 ? "" : "SNFVQTX:;.\n\r-+0123456789eab ");
    ApplyConfigText(env, text);
    const std::string saved = ComposeConfigText(env);
    SettingsTree again;
    ASSERT_TRUE(ApplyConfigText(again, saved)) << saved;  // what is written reads back
    EXPECT_EQ(ComposeConfigText(again), saved);
    SplitArguments(text, ";\n", true, true);
    env.ImportCommandLine(text.c_str());
  }
}

void PutLe(std::string& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b += char(uint8_t(v >> (8 * i)));
}

// Garbage for codec `id` behind a valid head. Every other input has length fields that agree with
// the data and a zlib header in front of the stream, so the decoder gets as far as inflating.
std::string Garbage(std::mt19937& rng, int id, bool plausible) {
  std::string bytes = "EV" + std::string("\x00\x00\x03\x00", 4);
  std::string stream = RandomText(rng, 64, "");
  if (!plausible) return bytes + stream;
  if (id != 3) stream = "\x78\x9C" + stream;
  const uint32_t n = 1 + rng() % 4096;
  if (id == 1) {
    PutLe(bytes, stream.size(), 4);
    PutLe(bytes, n, 4);
  } else if (id == 2) {
    PutLe(bytes, stream.size(), 8);
    PutLe(bytes, n, 8);
  } else {
    // Scrambled block: stream, n most significant byte first under the key byte (the low byte
    // of the checksum that follows), then the checksum.
    const uint32_t h = uint32_t(rng());
    stream.resize(std::max<size_t>(stream.size(), 2), 'z');
    for (int i = 0; i < 4; ++i) stream += char(uint8_t(n >> (24 - 8 * i)) ^ uint8_t(h));
    for (int i = 0; i < 4; ++i) stream += char(uint8_t(h >> (24 - 8 * i)));
  }
  return bytes + stream;
}

// Random bytes are never a zlib stream that passes its Adler-32 check, so every headed codec must
// refuse them; only a head with nothing behind it decodes (to nothing). A refusal leaves the
// output empty or as it was, and codec 0 hands the bytes back unchanged.
TEST(RandomInput, DecodersRefuseGarbageAndKeepTheirOutput) {
  std::mt19937 rng(3);
  const std::vector<uint8_t> before = {0xA5, 0x5A};
  for (int i = 0; i < 3000; ++i) {
    for (int id = 0; id < 4; ++id) {
      const std::string bytes = Garbage(rng, id, i % 2 == 1);
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      std::vector<uint8_t> out = before;
      const bool ok = Codec::GetCodec(id).Decode("EV", 0x30000, data, bytes.size(), out);
      if (id == 0) {
        ASSERT_TRUE(ok);
        ASSERT_EQ(std::string(out.begin(), out.end()), bytes);
        continue;
      }
      // The whole head of each codec: magic and value, then its length fields.
      const size_t headSize = id == 1 ? 2 + 12 : id == 2 ? 2 + 20 : 2 + 4;
      if (ok) {
        ASSERT_EQ(bytes.size(), headSize) << "codec " << id << " decoded garbage, input " << i;
        ASSERT_TRUE(out.empty()) << "codec " << id << ", input " << i;
      } else {
        ASSERT_TRUE(out.empty() || out == before) << "codec " << id << ", input " << i;
      }
      if (id == 3 && bytes.size() == 6) {
        ASSERT_TRUE(ok) << "a bare head is empty data";
      }
    }
  }
}

TEST(RandomInput, DamagedExecutablesGiveNoBlockOrABlockWithinTheFile) {
  TempDir dir;
  std::mt19937 rng(4);
  const std::string heads[] = {std::string("\x7F"
                                           "ELF\x02\x01\x01",
                                           7),
                               std::string("\x7F"
                                           "ELF\x01\x02\x01",
                                           7),
                               "MZ"};
  for (int i = 0; i < 600; ++i) {
    std::string bytes = heads[i % 3] + RandomText(rng, 600, "");
    if (i % 3 == 2 && bytes.size() > 64)
      bytes[60] = char(rng() % 200), bytes[61] = bytes[62] = bytes[63] = 0;
    const std::string path = dir.Write("exe", bytes);
    std::string block;
    if (ReadAppendedBlock(path, block)) {
      ASSERT_LT(block.size(), bytes.size());
      EXPECT_EQ(bytes.substr(bytes.size() - block.size()), block);
    }
  }
}

}  // namespace

#include "patch/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

uint32_t ReferenceSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

TEST(MakeChecksum, KnownTexts) {
  EXPECT_EQ(MakeChecksum("abc", 3), "00000126");
  EXPECT_EQ(MakeChecksum(nullptr, 0), "00000000");
  EXPECT_EQ(MakeChecksum("abc", 0), "00000000");
  const std::vector<uint8_t> ff(1000, 0xFF);
  EXPECT_EQ(MakeChecksum(ff.data(), ff.size()), "0003E418");  // 1000 * 255, upper-case hex
  EXPECT_EQ(ChecksumText(0xABCDEF01u), "ABCDEF01");
  EXPECT_EQ(ChecksumText(0x1Au), "0000001A");
}

TEST(MakeChecksum, WrapsModulo2To32) {
  // 0xFFFFFFFF plus the byte 2 passes the top: only the low 32 bits remain.
  EXPECT_EQ(ChecksumAdd(0xFFFFFFFFu, "\x02", 1), 1u);
  // 16843010 bytes of 0xFF sum to 4294967550 = 2^32 + 254.
  const std::vector<uint8_t> ff(16843010, 0xFF);
  EXPECT_EQ(MakeChecksum(ff.data(), ff.size()), "000000FE");
  EXPECT_EQ(ChecksumAdd(0, ff.data(), ff.size()), ReferenceSum(ff.data(), ff.size()));
}

// Random sizes at every start alignment: vector bodies, their tails and the scalar rest.
class ChecksumRandom : public testing::Test {
 protected:
  void SetUp() override {
    data.resize(1 << 20);
    std::mt19937 rng(12345);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
  }
  template <class Fn>
  void CompareWithReference(Fn fn) {
    std::mt19937 rng(777);
    for (int round = 0; round < 400; ++round) {
      const size_t offset = rng() % 64;
      size_t length = round < 300 ? rng() % 600 : rng() % (data.size() - 64);
      const uint32_t seed = rng();
      ASSERT_EQ(fn(seed, data.data() + offset, length), seed + ReferenceSum(data.data() + offset, length))
          << "offset " << offset << " length " << length;
    }
  }
  std::vector<uint8_t> data;
};

TEST_F(ChecksumRandom, ChecksumAddMatchesReference) {
  CompareWithReference([](uint32_t s, const uint8_t* p, size_t n) { return ChecksumAdd(s, p, n); });
}

#if defined(__x86_64__) || defined(__i386__)
TEST_F(ChecksumRandom, Sse2KernelMatchesReference) {
  CompareWithReference(checksum_kernels::AddSse2);
}

TEST_F(ChecksumRandom, Avx2KernelMatchesReference) {
  if (!checksum_kernels::HasAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  CompareWithReference(checksum_kernels::AddAvx2);
}
#endif

TEST_F(ChecksumRandom, PiecesGiveTheSameSumAsTheWhole) {
  std::mt19937 rng(99);
  uint32_t sum = 0;
  size_t at = 0;
  while (at < data.size()) {
    const size_t piece = std::min<size_t>(rng() % 5000, data.size() - at);
    sum = ChecksumAdd(sum, data.data() + at, piece);
    at += piece;
  }
  EXPECT_EQ(ChecksumText(sum), MakeChecksum(data.data(), data.size()));
}

}  // namespace

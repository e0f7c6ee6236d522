#include "patch/checksum.h"

#include "storage/archive_format.h"
#include "storage/content_scrambling.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace patch;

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
      ASSERT_EQ(fn(seed, data.data() + offset, length),
                seed + ReferenceSum(data.data() + offset, length))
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

// The XOR form against the plain one: XOR a copy with the key, then the byte loop. A table of
// lengths around the vector widths and the key's turn, at several start alignments and key
// positions.
class ChecksumXor : public testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(4242);
    data.resize(8192 + 64);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (auto& b : key) b = static_cast<uint8_t>(rng());
  }
  uint32_t Reference(uint32_t seed, const uint8_t* p, size_t n, uint64_t position) const {
    std::vector<uint8_t> copy(p, p + n);
    for (size_t i = 0; i < n; ++i) copy[i] ^= key[(position + i) % 256];
    return seed + ReferenceSum(copy.data(), n);
  }
  // fn(seed, p, n, position) against the reference over the whole table.
  template <class Fn>
  void CompareWithReference(Fn fn) {
    const size_t lengths[] = {0,   1,   15,  16,  17,  31,   32,       33,  255,
                              256, 257, 511, 512, 513, 1000, 4096 + 7, 8192};
    const size_t alignments[] = {0, 1, 3, 16, 31};
    const uint64_t positions[] = {0, 1, 17, 255, 256, 256 + 33, (uint64_t{1} << 32) + 5};
    for (size_t length : lengths) {
      for (size_t alignment : alignments) {
        for (uint64_t position : positions) {
          const uint8_t* p = data.data() + alignment;
          ASSERT_EQ(fn(0x9E3779B9u, p, length, position),
                    Reference(0x9E3779B9u, p, length, position))
              << "length " << length << " alignment " << alignment << " position " << position;
        }
      }
    }
  }
  std::vector<uint8_t> data;
  uint8_t key[256];
};

TEST_F(ChecksumXor, ChecksumAddXorMatchesXorThenSum) {
  CompareWithReference([&](uint32_t s, const uint8_t* p, size_t n, uint64_t position) {
    return ChecksumAddXor(s, p, n, key, position);
  });
}

#if defined(__x86_64__) || defined(__i386__)
// The kernels take the key turned to the data's first byte.
TEST_F(ChecksumXor, Sse2AndAvx2KernelsMatchXorThenSum) {
  const bool avx2 = checksum_kernels::HasAvx2();
  for (auto kernel : {checksum_kernels::AddXorSse2, checksum_kernels::AddXorAvx2}) {
    if (kernel == checksum_kernels::AddXorAvx2 && !avx2) continue;
    CompareWithReference([&](uint32_t s, const uint8_t* p, size_t n, uint64_t position) {
      uint8_t turned[256];
      for (size_t j = 0; j < 256; ++j) turned[j] = key[(position + j) % 256];
      return kernel(s, p, n, turned);
    });
  }
}
#endif

TEST_F(ChecksumXor, PiecesAtTheirPositionsGiveTheSumOfTheWhole) {
  std::mt19937 rng(5);
  uint32_t sum = 0;
  size_t at = 0;
  while (at < data.size()) {
    const size_t piece = std::min<size_t>(rng() % 700, data.size() - at);
    sum = ChecksumAddXor(sum, data.data() + at, piece, key, at);
    at += piece;
  }
  EXPECT_EQ(sum, Reference(0, data.data(), data.size(), 0));
}

// The use it is made for: the checksum of content stored plain, taken over its scrambled form.
TEST_F(ChecksumXor, WithTheScrambleTableEqualsTheChecksumOfTheScrambledCopy) {
  std::vector<uint8_t> scrambled(data);
  storage::ScrambleContent(scrambled.data(), scrambled.size());
  EXPECT_EQ(ChecksumText(ChecksumAddXor(0, data.data(), data.size(), storage::ScrambleTable, 0)),
            MakeChecksum(scrambled.data(), scrambled.size()));
}

}  // namespace

/*
 * Computes the wrapping 32-bit byte sum and its eight-digit hexadecimal text, optionally over
 * bytes XOR-ed with a 256-byte key. On x86 builds each public function picks a kernel on its first
 * call, in the order AVX2, SSE2, plain bytes, and keeps it in a function-local static; other
 * builds use the plain loops. Each vector kernel sums whole blocks into 64-bit lanes, folds the
 * lanes and hands the short remainder to a narrower path. The XOR path first turns the key so that
 * key[0] goes with data[0], which lets the kernels treat every block's key vectors as fixed.
 */
#include "patch/checksum.h"

#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Gates the vector kernels and their dispatch; without it only AddScalar and AddXorScalar run.
#define VIRELDA_CHECKSUM_X86 1
#endif

namespace patch {

namespace {

// Tails shorter than one vector.
uint32_t AddScalar(uint32_t sum, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

// Tails of the XOR form: key[(phase + i) mod 256] goes with p[i].
uint32_t AddXorScalar(uint32_t sum, const uint8_t* p, size_t n, const uint8_t* key, size_t phase) {
  // The mask is the mod 256: with phase 250, byte p[10] meets key[4].
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint8_t>(p[i] ^ key[(phase + i) & 255]);
  return sum;
}

}  // namespace

#ifdef VIRELDA_CHECKSUM_X86
namespace checksum_kernels {
// PSADBW against zero adds eight bytes into one 64-bit lane; the lanes cannot overflow before
// 2^56 bytes, and the low 32 bits of the total are the wrapped sum.
__attribute__((target("sse2"))) uint32_t AddSse2(uint32_t sum, const uint8_t* p, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  size_t i = 0;
  // Four independent accumulators take 64 bytes a round; leftover 16-byte blocks go to acc0 and
  // the final bytes to AddScalar. For n = 100: one round (i = 64), two 16-byte steps (i = 96),
  // then four bytes in the scalar loop.
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm_add_epi64(
        acc0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
    acc1 = _mm_add_epi64(
        acc1, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), zero));
    acc2 = _mm_add_epi64(
        acc2, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)), zero));
    acc3 = _mm_add_epi64(
        acc3, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)), zero));
  }
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm_add_epi64(
        acc0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
  }
  __m128i acc = _mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3));
  // Adds the high 64-bit lane onto the low one; only its low 32 bits are taken, which is the total
  // modulo 2^32.
  acc = _mm_add_epi64(acc, _mm_unpackhi_epi64(acc, acc));
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
  return AddScalar(sum, p + i, n - i);
}

__attribute__((target("avx2"))) uint32_t AddAvx2(uint32_t sum, const uint8_t* p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    acc0 = _mm256_add_epi64(
        acc0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), zero));
    acc1 = _mm256_add_epi64(
        acc1,
        _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)), zero));
    acc2 = _mm256_add_epi64(
        acc2,
        _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)), zero));
    acc3 = _mm256_add_epi64(
        acc3,
        _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)), zero));
  }
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_add_epi64(
        acc0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), zero));
  }
  __m256i acc = _mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3));
  // Folds the upper 128 bits onto the lower before the 64-bit fold.
  __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  half = _mm_add_epi64(half, _mm_unpackhi_epi64(half, half));
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(half));
  // The tail of at most 31 bytes goes through AddSse2, as every AVX2 processor also has SSE2; for
  // n = 200 that is one 128-byte round, two 32-byte steps and eight scalar bytes.
  return AddSse2(sum, p + i, n - i);
}

// The XOR forms walk the data 256 bytes (one turn of the key) at a time, so every vector of the
// body meets the same key vector; the key vectors stay in registers.
__attribute__((target("sse2"))) uint32_t AddXorSse2(uint32_t sum, const uint8_t* p, size_t n,
                                                  const uint8_t* key) {
  const __m128i zero = _mm_setzero_si128();
  __m128i k[16];
  // k[j] holds key bytes 16j to 16j+15, matching the j-th 16-byte vector of every 256-byte turn.
  for (int j = 0; j < 16; ++j)
    k[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16 * j));
  __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    const uint8_t* q = p + i;
    // Four vectors per pass, one to each accumulator, so four passes of sixteen vectors cover one
    // turn of 256 bytes.
    for (int j = 0; j < 16; j += 4) {
      acc0 = _mm_add_epi64(
          acc0,
          _mm_sad_epu8(
              _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * j)), k[j]),
              zero));
      acc1 = _mm_add_epi64(
          acc1, _mm_sad_epu8(_mm_xor_si128(
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * j + 16)),
                                 k[j + 1]),
                             zero));
      acc2 = _mm_add_epi64(
          acc2, _mm_sad_epu8(_mm_xor_si128(
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * j + 32)),
                                 k[j + 2]),
                             zero));
      acc3 = _mm_add_epi64(
          acc3, _mm_sad_epu8(_mm_xor_si128(
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * j + 48)),
                                 k[j + 3]),
                             zero));
    }
  }
  // After the whole turns, i is a multiple of 256 and then of 16, so (i & 255) / 16 names the key
  // vector for position i: i = 272 uses k[1].
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm_add_epi64(
        acc0, _mm_sad_epu8(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                                         k[(i & 255) / 16]),
                           zero));
  }
  __m128i acc = _mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3));
  acc = _mm_add_epi64(acc, _mm_unpackhi_epi64(acc, acc));
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
  // The scalar tail resumes the key where the vectors stopped: for n = 300, i ends at 288 and the
  // last 12 bytes start with key[32].
  return AddXorScalar(sum, p + i, n - i, key, i & 255);
}

__attribute__((target("avx2"))) uint32_t AddXorAvx2(uint32_t sum, const uint8_t* p, size_t n,
                                                    const uint8_t* key) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i k[8];
  for (int j = 0; j < 8; ++j)
    k[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + 32 * j));
  __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    const uint8_t* q = p + i;
    for (int j = 0; j < 8; j += 4) {
      acc0 = _mm256_add_epi64(
          acc0, _mm256_sad_epu8(
                    _mm256_xor_si256(
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * j)), k[j]),
                    zero));
      acc1 = _mm256_add_epi64(
          acc1,
          _mm256_sad_epu8(
              _mm256_xor_si256(
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * j + 32)), k[j + 1]),
              zero));
      acc2 = _mm256_add_epi64(
          acc2,
          _mm256_sad_epu8(
              _mm256_xor_si256(
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * j + 64)), k[j + 2]),
              zero));
      acc3 = _mm256_add_epi64(
          acc3,
          _mm256_sad_epu8(
              _mm256_xor_si256(
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * j + 96)), k[j + 3]),
              zero));
    }
  }
  // Unlike AddAvx2, the remainder of up to 31 bytes goes straight to the scalar loop.
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_add_epi64(
        acc0, _mm256_sad_epu8(
                  _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)),
                                   k[(i & 255) / 32]),
                  zero));
  }
  __m256i acc = _mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3));
  __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  half = _mm_add_epi64(half, _mm_unpackhi_epi64(half, half));
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(half));
  return AddXorScalar(sum, p + i, n - i, key, i & 255);
}

// __builtin_cpu_supports is the GCC and Clang runtime query of the processor's features.
bool HasAvx2() { return __builtin_cpu_supports("avx2"); }
// Always true on x86-64; a 32-bit build may meet a processor without it.
bool HasSse2() { return __builtin_cpu_supports("sse2"); }
}  // namespace checksum_kernels

namespace {
using AddFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);
AddFn PickAdd() {
  if (checksum_kernels::HasAvx2()) return checksum_kernels::AddAvx2;
  return checksum_kernels::HasSse2() ? checksum_kernels::AddSse2 : AddScalar;
}
using AddXorFn = uint32_t (*)(uint32_t, const uint8_t*, size_t, const uint8_t*);
AddXorFn PickAddXor() {
  if (checksum_kernels::HasAvx2()) return checksum_kernels::AddXorAvx2;
  if (checksum_kernels::HasSse2()) return checksum_kernels::AddXorSse2;
  // A captureless lambda converts to AddXorFn; phase 0 suits it because the key arrives already
  // turned.
  return [](uint32_t sum, const uint8_t* p, size_t n, const uint8_t* key) {
    return AddXorScalar(sum, p, n, key, 0);
  };
}
}  // namespace
#endif

// Empty or null data returns sum unchanged. The static is initialised once, thread-safely, so the
// processor is queried only on the first call.
uint32_t ChecksumAdd(uint32_t sum, const void* data, size_t length) {
  if (length == 0 || data == nullptr) return sum;
  const auto* p = static_cast<const uint8_t*>(data);
#ifdef VIRELDA_CHECKSUM_X86
  static const AddFn add = PickAdd();
  return add(sum, p, length);
#else
  return AddScalar(sum, p, length);
#endif
}

uint32_t ChecksumAddXor(uint32_t sum, const void* data, size_t length, const uint8_t (&key)[256],
                        uint64_t keyPosition) {
  if (length == 0 || data == nullptr) return sum;
  const auto* p = static_cast<const uint8_t*>(data);
  // Only keyPosition mod 256 matters: keyPosition 258 gives phase 2, and turned[0] becomes key[2].
  // At phase 0 the caller's key is used without a copy.
  const size_t phase = static_cast<size_t>(keyPosition & 255);
  uint8_t turned[256];
  const uint8_t* k = key;
  if (phase != 0) {
    for (size_t j = 0; j < 256; ++j) turned[j] = key[(phase + j) & 255];
    k = turned;
  }
#ifdef VIRELDA_CHECKSUM_X86
  static const AddXorFn add = PickAddXor();
  return add(sum, p, length, k);
#else
  return AddXorScalar(sum, p, length, k, 0);
#endif
}

std::string ChecksumText(uint32_t sum) {
  char text[16];
  // %08X pads to eight upper-case digits, so 255 becomes "000000FF"; the 16-byte buffer leaves
  // room for the terminator.
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(sum));
  return text;
}

std::string MakeChecksum(const void* data, size_t length) {
  return ChecksumText(ChecksumAdd(0, data, length));
}

}  // namespace patch

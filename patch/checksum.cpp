#include "patch/checksum.h"

#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VIRELDA_CHECKSUM_X86 1
#endif

namespace {

// Tails shorter than one vector.
uint32_t AddScalar(uint32_t sum, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

}  // namespace

#ifdef VIRELDA_CHECKSUM_X86
namespace checksum_kernels {
// PSADBW against zero adds eight bytes into one 64-bit lane; the lanes cannot overflow before
// 2^56 bytes, and the low 32 bits of the total are the wrapped sum.
uint32_t AddSse2(uint32_t sum, const uint8_t* p, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
    acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), zero));
    acc2 = _mm_add_epi64(acc2, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)), zero));
    acc3 = _mm_add_epi64(acc3, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)), zero));
  }
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
  }
  __m128i acc = _mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3));
  acc = _mm_add_epi64(acc, _mm_unpackhi_epi64(acc, acc));
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
  return AddScalar(sum, p + i, n - i);
}

__attribute__((target("avx2"))) uint32_t AddAvx2(uint32_t sum, const uint8_t* p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), zero));
    acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)), zero));
    acc2 = _mm256_add_epi64(acc2, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)), zero));
    acc3 = _mm256_add_epi64(acc3, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)), zero));
  }
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), zero));
  }
  __m256i acc = _mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3));
  __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  half = _mm_add_epi64(half, _mm_unpackhi_epi64(half, half));
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(half));
  return AddSse2(sum, p + i, n - i);
}

bool HasAvx2() { return __builtin_cpu_supports("avx2"); }
}  // namespace checksum_kernels

namespace {
using AddFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);
AddFn PickAdd() {
  return checksum_kernels::HasAvx2() ? checksum_kernels::AddAvx2 : checksum_kernels::AddSse2;
}
}  // namespace
#endif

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

std::string ChecksumText(uint32_t sum) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(sum));
  return text;
}

std::string MakeChecksum(const void* data, size_t length) {
  return ChecksumText(ChecksumAdd(0, data, length));
}

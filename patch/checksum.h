// The checksum of the patch client: the sum of all bytes (each 0..255) in a 32-bit accumulator
// that wraps, written as exactly eight upper-case hexadecimal digits ("%08X"). Checksum texts
// are compared as exact, case-sensitive strings. "abc" gives "00000126"; no data "00000000".
//
// Pure functions, safe from any thread. ChecksumAdd runs a vectorised loop (it sees every byte
// downloaded or verified); feeding the data in pieces gives the same sum as feeding it whole.
// ChecksumAddXor sums bytes as they would read after an XOR with a repeating 256-byte key,
// without writing them: the checksum of content kept in the other (scrambled or plain) form is
// taken in one read-only pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace patch {

// Running form: the sum of `sum` and every byte of data[0..length), modulo 2^32.
uint32_t ChecksumAdd(uint32_t sum, const void* data, size_t length);
// The sum of `sum` and every data[i] XOR key[(keyPosition + i) mod 256], modulo 2^32:
// ChecksumAdd over the XOR-ed bytes. keyPosition is where data[0] stands in the whole content,
// so pieces fed in order (each with its own position) give the sum of the whole.
uint32_t ChecksumAddXor(uint32_t sum, const void* data, size_t length, const uint8_t (&key)[256],
                        uint64_t keyPosition);
// The text form of a sum.
std::string ChecksumText(uint32_t sum);
// ChecksumText(ChecksumAdd(0, data, length)).
std::string MakeChecksum(const void* data, size_t length);

#if defined(__x86_64__) || defined(__i386__)
// The vector kernels ChecksumAdd and ChecksumAddXor choose from (AVX2 when the processor has
// it, else SSE2, else plain bytes); exposed so that each can be checked on its own. Call the Avx2 ones only when
// HasAvx2(). The Xor kernels take the key already turned so that key[0] goes with data[0].
namespace checksum_kernels {
uint32_t AddSse2(uint32_t sum, const uint8_t* data, size_t length);
uint32_t AddAvx2(uint32_t sum, const uint8_t* data, size_t length);
uint32_t AddXorSse2(uint32_t sum, const uint8_t* data, size_t length, const uint8_t* key);
uint32_t AddXorAvx2(uint32_t sum, const uint8_t* data, size_t length, const uint8_t* key);
bool HasAvx2();
bool HasSse2();
}  // namespace checksum_kernels
#endif

}  // namespace patch

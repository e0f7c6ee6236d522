/*
 * Implements four codecs chosen by id: a plain copy; zlib behind a head of magic, value and two
 * 32-bit lengths; zlib behind 64-bit length fields whose high halves must be zero; and zlib
 * followed by scrambling. Encoders let CompressBehind place the stream behind room for the head,
 * then fill the head with PutHead and PutLe32. Decoders check the head with HeadMatches and bound
 * every stored length by the input before Inflate allocates. The scrambling codec keeps its sizes
 * in the block's own tail, which ScrambleBlock writes and UnscrambleBlock reads back. GetCodec
 * hands out shared static instances.
 */
#include "config/codec.h"

#include <zlib.h>

#include <cstring>
#include <numeric>

#include "config/codec_constants.h"

namespace config {

namespace {

// Longest magic accepted; every encoder and HeadMatches refuse a longer one.
constexpr size_t kMaxMagic = 8;

// Writes in place, so `out` must already hold at least at + 4 bytes.
void PutLe32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Only the scrambled block's tail is big-endian; every head field is little-endian.
uint32_t GetBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Writes magic and value into the first magic.size() + 4 bytes of `out`.
void PutHead(std::vector<uint8_t>& out, std::string_view magic, uint32_t value) {
  // Needs `out` already sized to at least magic.size() + 4; each encoder sizes it before calling.
  std::memcpy(out.data(), magic.data(), magic.size());
  PutLe32(out, magic.size(), value);
}

bool HeadMatches(std::string_view magic, uint32_t value, const uint8_t* data, size_t length) {
  // The length test runs first so that memcmp and GetLe32 never read past `data`; an empty magic
  // compares only the value.
  if (magic.size() > kMaxMagic || length < magic.size() + 4) return false;
  if (magic.size() && std::memcmp(data, magic.data(), magic.size()) != 0) return false;
  return GetLe32(data + magic.size()) == value;
}

// Compresses `data` at zlib's default level into `out` starting at `offset`, within the bound
// the codecs allow; `out` is resized to the head plus the stream.
bool CompressBehind(const uint8_t* data, size_t length, size_t offset, std::vector<uint8_t>& out) {
  if (length > 0xFFFFFFFFu) return false;  // lengths are stored in 32 bits
  // Example: length 1000 gives (1012 × 1.001) + 1 = 1014.012, so a capacity of 1014 bytes.
  const double bound = (double(length) + 12.0) * 1.001 + 1.0;
  const uLongf capacity = uLongf(bound);
  out.assign(offset + capacity, 0);
  uLongf produced = capacity;
  if (compress(out.data() + offset, &produced, data, uLong(length)) != Z_OK) return false;
  if (produced > capacity) return false;
  out.resize(offset + produced);
  return true;
}

bool Inflate(const uint8_t* stream, size_t c, uint64_t n, std::vector<uint8_t>& out) {
  // n = 0 is refused, so callers must handle empty input before calling. Example: c = 10 allows n
  // up to 10 × 1032 + 64 = 10384, checked before the buffer is allocated.
  if (n == 0 || n > uint64_t(c) * kMaxInflateRatio + 64) return false;
  std::vector<uint8_t> buffer(static_cast<size_t>(n));
  uLongf produced = uLongf(n);
  if (uncompress(buffer.data(), &produced, stream, uLong(c)) != Z_OK) return false;
  // A stored size larger than what the stream actually inflates to is refused too.
  if (produced != n) return false;
  // `out` is replaced only on success; every failure leaves it untouched.
  out = std::move(buffer);
  return true;
}

// Block checksum h: c plus every byte times the multiplier, wrapping in 32 bits.
uint32_t BlockChecksum(const std::vector<uint8_t>& s) {
  // The low byte of h becomes the key byte and h % c the start position in ScrambleBlock.
  uint32_t h = uint32_t(s.size());
  for (const uint8_t b : s) h += uint32_t(b) * kCodecChecksumMultiplier;
  return h;
}

uint32_t StepFor(uint32_t h, uint32_t c) {
  // r lies in 0..c-1, so the raw step can be negative and then takes AdjustStep's fallback.
  // Example: c = 100 and (h & mask) + 1 = 250 give r = 50, raw 23, step 23.
  const uint32_t r = ((h & kCodecStepMask) + 1) % c;
  return scramble::AdjustStep(int64_t(r >> 1) - 2, c);
}

}  // namespace

namespace scramble {

// Decrementing to a step coprime with c makes the walk from any start visit each of the c
// positions exactly once. Examples: c = 3 gives 2; c = 10 gives 8, then 7; c = 2 or 1 gives 1.
uint32_t AdjustStep(int64_t raw, uint32_t c) {
  int64_t step = raw;
  if (step <= 1) {
    if (c <= 4) {
      step = int64_t(c) - 1;
    } else if (c <= 16) {
      step = int64_t(c) - 2;
    } else {
      step = int64_t(c / 2) - 1;
    }
  }
  while (step > 1 && std::gcd(uint64_t(step), uint64_t(c)) > 1) --step;
  return step < 1 ? 1u : uint32_t(step);
}

// Each byte is stored as its difference from the previous one, XORed with k, at positions
// advancing by step modulo c; n (XORed with k) and h follow, so the block is c + 8 bytes.
std::vector<uint8_t> ScrambleBlock(const std::vector<uint8_t>& s, uint32_t n) {
  const uint32_t c = uint32_t(s.size());
  if (c == 0) return {};
  // A one-byte stream gets no tail; UnscrambleBlock's length == 1 branch mirrors this.
  if (c == 1) return s;
  const uint32_t h = BlockChecksum(s);
  const uint8_t k = uint8_t(h);
  const uint32_t step = StepFor(h, c);
  std::vector<uint8_t> out(size_t(c) + 8);
  uint32_t p = h % c;
  out[p] = s[0] ^ k;
  for (uint32_t i = 1; i < c; ++i) {
    // Widening to 64 bits keeps p + step from wrapping when c is near 2^32.
    p = uint32_t((uint64_t(p) + step) % c);
    out[p] = uint8_t(s[i] - s[i - 1]) ^ k;
  }
  for (int i = 0; i < 4; ++i) out[c + i] = uint8_t(n >> (24 - 8 * i)) ^ k;
  for (int i = 0; i < 4; ++i) out[c + 4 + i] = uint8_t(h >> (24 - 8 * i));
  return out;
}

bool UnscrambleBlock(const uint8_t* block, size_t length, std::vector<uint8_t>& s, uint32_t& n) {
  if (length == 1) {
    s.assign(block, block + 1);
    n = 1;
    return true;
  }
  // The 32-bit limit keeps c in range; the smallest accepted block, 10 bytes, holds c = 2.
  if (length < 10 || length - 8 > 0xFFFFFFFFu) return false;
  const uint32_t c = uint32_t(length - 8);
  // The reader derives key, start and step from this stored h alone, without recomputing the
  // checksum.
  const uint32_t h = GetBe32(block + c + 4);
  const uint8_t k = uint8_t(h);
  uint8_t tail[4];
  for (int i = 0; i < 4; ++i) tail[i] = block[c + i] ^ k;
  n = GetBe32(tail);
  const uint32_t step = StepFor(h, c);
  s.assign(c, 0);
  uint8_t sum = 0;
  uint32_t p = h % c;
  for (uint32_t i = 0; i < c; ++i) {
    // The running sum, wrapping in 8 bits, undoes the difference encoding.
    sum = uint8_t(sum + (block[p] ^ k));
    s[i] = sum;
    p = uint32_t((uint64_t(p) + step) % c);
  }
  return true;
}

}  // namespace scramble

bool Codec::PlainCodec::Encode(std::string_view, uint32_t, const uint8_t* data, size_t length,
                               std::vector<uint8_t>& output) const {
  output.assign(data, data + length);
  return true;
}

bool Codec::PlainCodec::Decode(std::string_view, uint32_t, const uint8_t* data, size_t length,
                               std::vector<uint8_t>& output) const {
  output.assign(data, data + length);
  return true;
}

bool Codec::ZlibCodec::Encode(std::string_view magic, uint32_t value, const uint8_t* data,
                              size_t length, std::vector<uint8_t>& output) const {
  if (magic.size() > kMaxMagic) return false;
  // Behind magic and value: the compressed size, then the input size.
  const size_t head = magic.size() + 12;
  std::vector<uint8_t> out;
  // Empty input yields a bare head with both sizes zero; Decode returns empty for it without
  // calling Inflate.
  if (length == 0) {
    out.assign(head, 0);
  } else if (!CompressBehind(data, length, head, out)) {
    return false;
  }
  PutHead(out, magic, value);
  PutLe32(out, magic.size() + 4, uint32_t(out.size() - head));
  // The cast is exact: CompressBehind refused inputs beyond 32 bits.
  PutLe32(out, magic.size() + 8, uint32_t(length));
  output = std::move(out);
  return true;
}

bool Codec::ZlibCodec::Decode(std::string_view magic, uint32_t value, const uint8_t* data,
                              size_t length, std::vector<uint8_t>& output) const {
  if (!HeadMatches(magic, value, data, length)) return false;
  const size_t head = magic.size() + 12;
  if (length < head) return false;
  const uint32_t c = GetLe32(data + magic.size() + 4);
  const uint32_t n = GetLe32(data + magic.size() + 8);
  // The stream must fit in the remaining bytes; bytes behind it are ignored.
  if (c > length - head) return false;
  if (length == head) {
    output.clear();
    return true;
  }
  return Inflate(data + head, c, n, output);
}

bool Codec::Zlib64Codec::Encode(std::string_view magic, uint32_t value, const uint8_t* data,
                                size_t length, std::vector<uint8_t>& output) const {
  if (magic.size() > kMaxMagic) return false;
  const size_t head = magic.size() + 20;
  std::vector<uint8_t> out;
  if (length == 0) {
    out.assign(head, 0);
  } else if (!CompressBehind(data, length, head, out)) {
    return false;
  }
  PutHead(out, magic, value);
  PutLe32(out, magic.size() + 4, uint32_t(out.size() - head));
  // High halves are always zero, and Decode refuses any file where they are not.
  PutLe32(out, magic.size() + 8, 0);
  PutLe32(out, magic.size() + 12, uint32_t(length));
  PutLe32(out, magic.size() + 16, 0);
  output = std::move(out);
  return true;
}

bool Codec::Zlib64Codec::Decode(std::string_view magic, uint32_t value, const uint8_t* data,
                                size_t length, std::vector<uint8_t>& output) const {
  if (!HeadMatches(magic, value, data, length)) return false;
  const size_t head = magic.size() + 20;
  if (length < head) return false;
  const uint8_t* fields = data + magic.size() + 4;
  if (GetLe32(fields + 4) != 0 || GetLe32(fields + 12) != 0) return false;
  const uint32_t c = GetLe32(fields);
  const uint32_t n = GetLe32(fields + 8);
  if (c > length - head) return false;
  if (length == head) {
    output.clear();
    return true;
  }
  return Inflate(data + head, c, n, output);
}

bool Codec::ZlibCipherCodec::Encode(std::string_view magic, uint32_t value, const uint8_t* data,
                                    size_t length, std::vector<uint8_t>& output) const {
  if (magic.size() > kMaxMagic) return false;
  // Only magic and value; the sizes travel in the scrambled block's tail.
  const size_t head = magic.size() + 4;
  std::vector<uint8_t> out(head);
  if (length > 0) {
    std::vector<uint8_t> stream;
    if (!CompressBehind(data, length, 0, stream)) return false;
    const std::vector<uint8_t> block = scramble::ScrambleBlock(stream, uint32_t(length));
    out.insert(out.end(), block.begin(), block.end());
  }
  PutHead(out, magic, value);
  output = std::move(out);
  return true;
}

bool Codec::ZlibCipherCodec::Decode(std::string_view magic, uint32_t value, const uint8_t* data,
                                    size_t length, std::vector<uint8_t>& output) const {
  if (!HeadMatches(magic, value, data, length)) return false;
  const size_t head = magic.size() + 4;
  if (length == head) {
    output.clear();
    return true;
  }
  // Blocks of 1 to 9 bytes are refused here, so UnscrambleBlock's one-byte branch is never reached
  // through this codec.
  if (length - head < 10) return false;
  std::vector<uint8_t> stream;
  uint32_t n = 0;
  if (!scramble::UnscrambleBlock(data + head, length - head, stream, n)) return false;
  // On failure the caller's output is emptied rather than kept.
  if (!Inflate(stream.data(), stream.size(), n, output)) {
    output.clear();
    return false;
  }
  return true;
}

const Codec::CodecImpl& Codec::GetCodec(int id) {
  static const PlainCodec none;
  static const ZlibCodec zlib;
  static const Zlib64Codec zlib64;
  static const ZlibCipherCodec cipher;
  static const CodecImpl* const table[] = {&none, &zlib, &zlib64, &cipher};
  // An out-of-range id falls back to the plain codec, whose GetType() returns 0.
  return id >= 0 && id < 4 ? *table[id] : none;
}

}  // namespace config

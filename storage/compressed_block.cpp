#include "storage/compressed_block.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "config/codec_constants.h"

namespace storage {

namespace {

using config::kMaxInflateRatio;

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

size_t CompressBlockBound(size_t n) {
  return n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + kBlockHeaderSize;
}

size_t CompressBlock(const uint8_t* data, size_t n, uint8_t* output, size_t capacity) {
  if (capacity <= kBlockHeaderSize || n > std::numeric_limits<uint32_t>::max()) return 0;
  uLongf streamLength = static_cast<uLongf>(capacity - kBlockHeaderSize);
  // compress2 is deflate with the default window and memory level: what zlib's one-shot
  // compress produces, byte for byte.
  const int rc = compress2(output + kBlockHeaderSize, &streamLength,
                           n ? data : reinterpret_cast<const Bytef*>(""), static_cast<uLong>(n), 6);
  if (rc != Z_OK || streamLength > std::numeric_limits<uint32_t>::max()) return 0;
  std::memcpy(output, kBlockMagic, sizeof kBlockMagic);
  PutLe32(output + 5, static_cast<uint32_t>(n));
  PutLe32(output + 9, static_cast<uint32_t>(streamLength));
  return static_cast<size_t>(streamLength) + kBlockHeaderSize;
}

std::string CompressBlock(std::string_view data) {
  std::string block(CompressBlockBound(data.size()), '\0');
  const size_t length = CompressBlock(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                      reinterpret_cast<uint8_t*>(block.data()), block.size());
  block.resize(length);
  return block;
}

bool HasBlockHeader(const uint8_t* bytes, size_t length) {
  return bytes != nullptr && length >= kBlockHeaderSize &&
         std::memcmp(bytes, kBlockMagic, sizeof kBlockMagic) == 0;
}

uint32_t BlockUncompressedSize(const uint8_t* bytes, size_t length) {
  return HasBlockHeader(bytes, length) ? GetLe32(bytes + 5) : 0;
}

bool IsPlausibleBlock(const uint8_t* bytes, size_t length) {
  if (!HasBlockHeader(bytes, length) || length <= kBlockHeaderSize) return false;
  const uint64_t stream = length - kBlockHeaderSize;
  return BlockUncompressedSize(bytes, length) <= stream * kMaxInflateRatio;
}

bool DecompressBlock(const uint8_t* bytes, size_t length, uint8_t* output, size_t capacity) {
  if (length < kBlockHeaderSize + 1 || !HasBlockHeader(bytes, length)) return false;
  const uint32_t expected = BlockUncompressedSize(bytes, length);
  if (capacity < expected || (expected > 0 && output == nullptr)) return false;
  // The output room is the announced size, so a stream that yields more fails as well.
  uLongf produced = expected;
  uLong consumed = static_cast<uLong>(length - kBlockHeaderSize);
  uint8_t spare = 0;
  const int rc =
      uncompress2(expected ? output : &spare, &produced, bytes + kBlockHeaderSize, &consumed);
  return rc == Z_OK && produced == expected;
}

bool DecompressBlockTo(const uint8_t* bytes, size_t length, std::string& out, size_t limit) {
  out.clear();
  if (!IsPlausibleBlock(bytes, length)) return false;
  const uint32_t expected = BlockUncompressedSize(bytes, length);
  if (expected > limit) return false;
  out.resize(expected);
  if (!DecompressBlock(bytes, length, reinterpret_cast<uint8_t*>(out.data()), out.size())) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace storage

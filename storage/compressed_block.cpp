/*
 * Builds and reads the compressed block: a 13-byte header of magic, announced size and stream
 * length in front of a zlib stream. CompressBlock lets compress2 write the stream after the header
 * and fills the header only afterwards. All reading goes through InflateBlock, which pulls bytes
 * from a BlockSource and pushes output into a BlockSink in windows of at most kInflateWindow
 * bytes. DecompressBlock wraps it over memory, and DecompressBlockTo adds the plausibility and
 * limit checks before it allocates.
 */
#include "storage/compressed_block.h"

#include <zlib.h>

#include <algorithm>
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
  // The formula is zlib's compressBound plus the header. For n = 65536 it gives 65536 + 16 + 4 + 0
  // + 13 + 13 = 65582.
  return n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + kBlockHeaderSize;
}

size_t CompressBlock(const uint8_t* data, size_t n, uint8_t* output, size_t capacity) {
  if (capacity <= kBlockHeaderSize || n > std::numeric_limits<uint32_t>::max()) return 0;
  // The stream gets the room after the header; compress2 writes at most that much and leaves the
  // actual length in streamLength.
  uLongf streamLength = static_cast<uLongf>(capacity - kBlockHeaderSize);
  // compress2 is deflate with the default window and memory level: what zlib's one-shot
  // compress produces, byte for byte.
  const int rc = compress2(output + kBlockHeaderSize, &streamLength,
                           n ? data : reinterpret_cast<const Bytef*>(""), static_cast<uLong>(n), 6);
  if (rc != Z_OK || streamLength > std::numeric_limits<uint32_t>::max()) return 0;
  // The header is written only after compress2 succeeds, so a failure returns 0 and leaves the
  // output as it was.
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

const uint8_t* MemoryBlockSource::Next(size_t want, size_t& got) {
  got = std::min(want, left_);
  const uint8_t* at = bytes_;
  bytes_ += got;
  left_ -= got;
  // Null with got 0 once the bytes are used up; InflateBlock treats that as a read failure.
  return got ? at : nullptr;
}

namespace {

// Releases the inflate state on every way out.
struct InflateStream {
  z_stream z{};
  bool ready = false;
  InflateStream() { ready = inflateInit(&z) == Z_OK; }
  ~InflateStream() {
    if (ready) inflateEnd(&z);
  }
};

// A sink over caller memory of `capacity` bytes: inflating writes straight into it.
class MemoryBlockSink : public BlockSink {
 public:
  MemoryBlockSink(uint8_t* output, size_t capacity) : output_(output), capacity_(capacity) {}
  uint8_t* Room(size_t want, size_t& room) override {
    room = std::min(want, capacity_ - used_);
    return room ? output_ + used_ : nullptr;
  }
  bool Filled(size_t count) override {
    used_ += count;
    return true;
  }

 private:
  uint8_t* output_;
  size_t capacity_;
  size_t used_ = 0;
};

}  // namespace

InflateResult InflateBlock(BlockSource& source, uint64_t length, BlockSink& sink,
                           const InflateLimits& limits, uint32_t* announced) {
  if (announced) *announced = 0;
  // At least one stream byte must follow the header, so a 13-byte block is refused before the
  // source is touched.
  if (length < kBlockHeaderSize + 1) return InflateResult::kNotABlock;
  uint8_t header[kBlockHeaderSize];
  for (size_t have = 0; have < kBlockHeaderSize;) {
    size_t got = 0;
    const uint8_t* piece = source.Next(kBlockHeaderSize - have, got);
    if (piece == nullptr || got == 0) return InflateResult::kReadFailed;
    std::memcpy(header + have, piece, got);
    have += got;
  }
  if (!HasBlockHeader(header, kBlockHeaderSize)) return InflateResult::kNotABlock;
  const uint32_t expected = GetLe32(header + 5);
  if (announced) *announced = expected;
  uint64_t streamLeft = length - kBlockHeaderSize;
  // Both bounds are checked on the header alone, before the sink is asked for any room.
  if (limits.plausibleOnly && expected > streamLeft * kMaxInflateRatio) {
    return InflateResult::kImplausible;
  }
  if (expected > limits.maxSize) return InflateResult::kTooLarge;

  InflateStream stream;
  if (!stream.ready) return InflateResult::kDamaged;
  z_stream& z = stream.z;
  uint64_t produced = 0;
  // Output past the announced size lands here and fails the block.
  uint8_t spare = 0;
  // Input is read only when inflate used all it had with output room to spare: a full window
  // can leave content of the input already read still to come.
  bool needInput = true;
  for (;;) {
    if (needInput) {
      // The stream ran out before its end: a block cut short.
      if (streamLeft == 0) return InflateResult::kDamaged;
      size_t got = 0;
      const uint8_t* piece =
          source.Next(static_cast<size_t>(std::min<uint64_t>(streamLeft, kInflateWindow)), got);
      if (piece == nullptr || got == 0) return InflateResult::kReadFailed;
      streamLeft -= got;
      z.next_in = const_cast<Bytef*>(piece);
      z.avail_in = static_cast<uInt>(got);
    }
    // Once the announced size has been produced, owed is 0 and output goes to the one-byte spare.
    // A stream that still yields bytes then fails as kSizeMismatch instead of overrunning the
    // sink.
    const uint64_t owed = expected - produced;
    size_t room = 1;
    uint8_t* window = &spare;
    if (owed > 0) {
      // With 600000 bytes announced and none produced, the sink is asked for min(600000, 262144) =
      // 262144 bytes; it may grant fewer.
      window = sink.Room(static_cast<size_t>(std::min<uint64_t>(owed, kInflateWindow)), room);
      if (window == nullptr || room == 0) return InflateResult::kWriteFailed;
    }
    z.next_out = window;
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t filled = room - z.avail_out;
    if (owed == 0 && filled > 0) return InflateResult::kSizeMismatch;
    if (filled > 0) {
      produced += filled;
      if (!sink.Filled(filled)) return InflateResult::kWriteFailed;
    }
    if (rc == Z_STREAM_END) break;
    // New input is fetched only when inflate used all it had and still had output room. When
    // output filled up, the same input carries on into the next window.
    needInput = z.avail_in == 0 && z.avail_out > 0;
    // Z_BUF_ERROR only says no progress was possible with this input: more is read above.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return InflateResult::kDamaged;
  }
  // Reached only at Z_STREAM_END. A stream that ends after 90 of 100 announced bytes is
  // kSizeMismatch.
  return produced == expected ? InflateResult::kOk : InflateResult::kSizeMismatch;
}

bool DecompressBlock(const uint8_t* bytes, size_t length, uint8_t* output, size_t capacity) {
  if (length < kBlockHeaderSize + 1 || !HasBlockHeader(bytes, length)) return false;
  const uint32_t expected = BlockUncompressedSize(bytes, length);
  if (capacity < expected || (expected > 0 && output == nullptr)) return false;
  MemoryBlockSource source(bytes, length);
  // The sink is sized to the announced size, not the capacity, so even a larger buffer never
  // receives more than announced.
  MemoryBlockSink sink(output, expected);
  // No plausibility check here; the largest 32-bit value as maxSize leaves the capacity as the
  // only bound.
  return InflateBlock(source, length, sink, InflateLimits{0xFFFFFFFFu, false}) ==
         InflateResult::kOk;
}

bool DecompressBlockTo(const uint8_t* bytes, size_t length, std::string& out, size_t limit) {
  out.clear();
  if (!IsPlausibleBlock(bytes, length)) return false;
  const uint32_t expected = BlockUncompressedSize(bytes, length);
  // The limit applies to the header's number before resize, so the allocation is bounded by both
  // the limit and plausibility.
  if (expected > limit) return false;
  out.resize(expected);
  if (!DecompressBlock(bytes, length, reinterpret_cast<uint8_t*>(out.data()), out.size())) {
    // A failed inflate can leave partial content; clearing keeps the rule that a failure returns
    // empty.
    out.clear();
    return false;
  }
  return true;
}

}  // namespace storage

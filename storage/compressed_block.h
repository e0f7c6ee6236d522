// The compressed block: a 13-byte header (magic 00 51 3F 99 1A, uncompressed size, stream length,
// both little-endian 32-bit) followed by a zlib stream. Archive entries, the packed files the
// patch server delivers and compressed check lists use it.
//
// Contract: thread-safe, no exceptions, no global state. CompressBlock's output is byte-identical
// to zlib's one-shot compress at level 6 behind the header. Decompression accepts any bytes: it
// never reads outside the given range and never writes past the given capacity. It succeeds only
// when the stream is complete and yields exactly the announced size. DecompressBlockTo refuses,
// before allocating, a block whose announced size is beyond `limit` or beyond what deflate can
// expand the stream to (IsPlausibleBlock), so outside bytes never decide a huge allocation.
//
// InflateBlock is the one decompressor: it reads the block from a BlockSource and hands the
// content to a BlockSink in windows of at most kInflateWindow bytes, so neither the block nor its
// content need be in memory whole. The one-shot calls are InflateBlock over memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace storage {

inline constexpr size_t kBlockHeaderSize = 13;
inline constexpr uint8_t kBlockMagic[5] = {0x00, 0x51, 0x3F, 0x99, 0x1A};

// compressBound(n) + 13: the output room CompressBlock needs.
size_t CompressBlockBound(size_t n);

// Writes the block for data[0..n) into output; returns its length, 0 when zlib fails or the
// capacity is 13 or less (or too small for the stream).
size_t CompressBlock(const uint8_t* data, size_t n, uint8_t* output, size_t capacity);
// The same into a string; empty on failure (n above 4 GiB - 1 included).
std::string CompressBlock(std::string_view data);

// True when length >= 13 and the five magic bytes match.
bool HasBlockHeader(const uint8_t* bytes, size_t length);
// The announced uncompressed size when HasBlockHeader, else 0.
uint32_t BlockUncompressedSize(const uint8_t* bytes, size_t length);

// A block whose announced size deflate could have produced from its stream length (deflate
// expands at most about 1032:1). Blocks made by CompressBlock always pass.
bool IsPlausibleBlock(const uint8_t* bytes, size_t length);

// Decompresses into output[0..capacity). Needs length >= 14, the magic, capacity >= the
// announced size, and a complete zlib stream in bytes 13..length that yields exactly the
// announced size. Bytes 9 to 12 (the stream length) are not consulted.
bool DecompressBlock(const uint8_t* bytes, size_t length, uint8_t* output, size_t capacity);

// Decompresses into `out` (resized to the announced size). False, with `out` empty, for any
// block DecompressBlock refuses, an implausible block, or an announced size above `limit`.
bool DecompressBlockTo(const uint8_t* bytes, size_t length, std::string& out,
                       size_t limit = 0xFFFFFFFFu);

// The largest piece InflateBlock reads or hands out at once.
inline constexpr size_t kInflateWindow = 256 * 1024;

// Where a streamed inflate reads the block from.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // The next bytes, at most `want` (>= 1) of them, valid until the next call. Null or got 0:
  // the bytes ended early, or reading failed (the source keeps the reason).
  virtual const uint8_t* Next(size_t want, size_t& got) = 0;
};

// Where a streamed inflate puts the content, window by window.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // Room for the next output, at least `want` bytes' worth asked: answers the address and sets
  // `room` (>= 1, at most `want`). Null stops the inflate as a write failure.
  virtual uint8_t* Room(size_t want, size_t& room) = 0;
  // The first `count` bytes of the last room hold content. False stops the inflate as a write
  // failure (the sink keeps the reason).
  virtual bool Filled(size_t count) = 0;
};

enum class InflateResult {
  kOk,
  kNotABlock,     // shorter than 14 bytes, or without the magic
  kImplausible,   // announces more than deflate can expand its stream to
  kTooLarge,      // announces more than the caller's limit
  kDamaged,       // the stream is corrupt or ends before it is complete
  kSizeMismatch,  // the stream yields another size than announced
  kReadFailed,    // the source failed
  kWriteFailed,   // the sink refused
};

struct InflateLimits {
  uint64_t maxSize = 0xFFFFFFFFu;  // refuse a larger announced size (kTooLarge)
  bool plausibleOnly = true;       // refuse a block IsPlausibleBlock refuses (kImplausible)
};

// Inflates the block of `length` bytes (header included) that `source` delivers. The header is
// checked and the announced size bounded before the sink is asked for anything; `announced`
// receives the announced size as soon as the header is read (0 before). Bytes after the end of
// the zlib stream are not consulted. The sink never receives more than the announced size.
InflateResult InflateBlock(BlockSource& source, uint64_t length, BlockSink& sink,
                           const InflateLimits& limits, uint32_t* announced = nullptr);

// A source over bytes in memory.
class MemoryBlockSource : public BlockSource {
 public:
  MemoryBlockSource(const uint8_t* bytes, size_t length) : bytes_(bytes), left_(length) {}
  const uint8_t* Next(size_t want, size_t& got) override;

 private:
  const uint8_t* bytes_;
  size_t left_;
};

}  // namespace storage

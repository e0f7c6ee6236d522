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

}  // namespace storage

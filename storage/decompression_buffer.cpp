/*
 * Holds the one shared decompression buffer and grows it to a block's uncompressed size as
 * BlockUncompressedSize reports it. EnsureBuffer takes no lock, so callers hold BufferMutex()
 * around it and around their use of Buffer().
 */
#include "storage/decompression_buffer.h"

#include <new>

#include "storage/compressed_block.h"

namespace storage {

DecompressionBuffer& DecompressionBuffer::Instance() {
  // A function-local static is created once even when first uses race.
  static DecompressionBuffer buffer;
  return buffer;
}

uint32_t DecompressionBuffer::EnsureBuffer(const uint8_t* block, size_t length) {
  uint32_t needed = storage::BlockUncompressedSize(block, length);
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[needed ? needed : 1]);
    capacity_ = buffer_ ? needed : 0;
    return capacity_;
  }
  // A failed growth keeps the old, smaller buffer and returns its capacity, so callers compare the
  // answer with the size they need.
  if (needed > capacity_) {
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[needed]);
    if (grown) {
      buffer_ = std::move(grown);
      capacity_ = needed;
    }
    return capacity_;
  }
  return needed;
}

}  // namespace storage

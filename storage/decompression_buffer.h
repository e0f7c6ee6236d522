// The process-wide buffer that reads of compressed archive entries decompress into.
//
// One buffer, grown to the largest block seen, so that reading many entries does not allocate
// for each. Callers hold BufferMutex() while they fill and copy it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace storage {

class DecompressionBuffer {
 public:
  static DecompressionBuffer& Instance();

  // Grows the buffer to the block's uncompressed size when it can; answers the usable capacity
  // (the needed size when the buffer is large enough, the old capacity when growing failed).
  uint32_t EnsureBuffer(const uint8_t* block, size_t length);
  uint8_t* Buffer() { return buffer_.get(); }
  uint32_t Capacity() const { return capacity_; }
  // Held while the buffer is filled and copied out, so concurrent reads never share it.
  std::mutex& BufferMutex() { return mutex_; }

 private:
  DecompressionBuffer() = default;
  std::mutex mutex_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t capacity_ = 0;
};

}  // namespace storage

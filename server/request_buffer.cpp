/*
 * Keeps a deque of kBlock-byte arrays addressed as one byte run: logical position p lies in block
 * (head_ + p) / kBlock at offset (head_ + p) % kBlock. Append fills only the last block and adds
 * blocks at the end; Take consumes from the front and frees emptied blocks.
 */
#include "server/request_buffer.h"

#include <algorithm>
#include <cstring>

namespace server {

size_t RequestBuffer::GrowthFor(size_t n) const {
  const size_t end = head_ + size_ + n;
  // Rounds the end offset up to whole blocks. Example: head_ 100, size_ 16000 and n 500 end at
  // 16600, two blocks; with one block held, Footprint grows by 16384.
  const size_t blocks = (end + kBlock - 1) / kBlock;
  return blocks > blocks_.size() ? (blocks - blocks_.size()) * kBlock : 0;
}

void RequestBuffer::Append(const char* data, size_t n) {
  while (n > 0) {
    const size_t end = head_ + size_;
    // A block is added only when the last one is exactly full; otherwise bytes continue at the end
    // offset inside the last block.
    if (end == blocks_.size() * kBlock) blocks_.emplace_back(new char[kBlock]);
    const size_t at = end % kBlock;
    const size_t take = std::min(n, kBlock - at);
    std::memcpy(blocks_.back().get() + at, data, take);
    size_ += take;
    data += take;
    n -= take;
  }
}

size_t RequestBuffer::Find(char c, size_t from) const {
  while (from < size_) {
    const size_t block = (head_ + from) / kBlock;
    const size_t at = (head_ + from) % kBlock;
    // One memchr per contiguous span inside a block; a hit is turned back into a position counted
    // from the first held byte.
    const size_t span = std::min(kBlock - at, size_ - from);
    const char* base = blocks_[block].get() + at;
    if (const void* hit = std::memchr(base, c, span))
      return from + static_cast<size_t>(static_cast<const char*>(hit) - base);
    from += span;
  }
  return npos;
}

void RequestBuffer::Take(size_t n, std::string& out) {
  n = std::min(n, size_);
  out.clear();
  out.reserve(n);
  while (n > 0) {
    const size_t span = std::min(kBlock - head_, n);
    out.append(blocks_.front().get() + head_, span);
    head_ += span;
    size_ -= span;
    n -= span;
    // A front block read to its end is freed; a partly read last block is freed only by Clear once
    // every byte is taken, so an empty buffer holds no block.
    if (head_ == kBlock) {
      blocks_.pop_front();
      head_ = 0;
    }
  }
  if (size_ == 0) Clear();
}

std::string RequestBuffer::Head(size_t n) const {
  std::string out;
  n = std::min(n, size_);
  for (size_t from = 0; from < n;) {
    const size_t at = (head_ + from) % kBlock;
    const size_t span = std::min(kBlock - at, n - from);
    out.append(blocks_[(head_ + from) / kBlock].get() + at, span);
    from += span;
  }
  return out;
}

void RequestBuffer::Clear() {
  blocks_.clear();
  head_ = 0;
  size_ = 0;
}

}  // namespace server

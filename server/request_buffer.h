// The received bytes of one connection, kept in fixed blocks in the order they arrived.
//
// A long line grows block by block, never copied while it grows; memory is whole blocks
// (Footprint), so what a connection costs is known before it receives more (GrowthFor). An
// empty buffer holds no block.
//
// Not thread-safe (one connection's strand owns it); no call throws except by running out of
// memory.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace server {

class RequestBuffer {
 public:
  static constexpr size_t kBlock = 16384;
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t Footprint() const { return blocks_.size() * kBlock; }
  // How much Footprint grows when `n` bytes are appended.
  size_t GrowthFor(size_t n) const;

  void Append(const char* data, size_t n);
  // Position of the first `c` at or after `from`, or npos.
  size_t Find(char c, size_t from) const;
  // Moves the first `n` bytes (at most size()) into `out` and frees the blocks they emptied.
  void Take(size_t n, std::string& out);
  // A copy of the first `n` bytes (fewer when fewer are held).
  std::string Head(size_t n) const;
  void Clear();

 private:
  std::deque<std::unique_ptr<char[]>> blocks_;
  size_t head_ = 0;  // offset of the first byte in blocks_.front()
  size_t size_ = 0;
};

}  // namespace server

// Read-only (or read-write) memory-mapped views of a part of a file.
//
// Contract: Map() accepts any offset; the view is mapped from the offset aligned down to the
// page size and data() points at the requested offset. A range that reaches past the end of the
// file is refused (false), because touching mapped pages past the end faults on this platform.
// A zero-length range maps nothing and succeeds with data() == nullptr. Not thread-safe; one
// owner at a time. The view stays valid after the File is closed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class File;

size_t PageSize();

class MappedView {
 public:
  MappedView() = default;
  ~MappedView();
  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  bool Map(const File& file, uint64_t offset, size_t length, bool writable = false);
  void Unmap();

  bool IsMapped() const { return base_ != nullptr; }
  const uint8_t* data() const { return data_; }
  uint8_t* mutable_data() { return data_; }
  size_t size() const { return length_; }

 private:
  void* base_ = nullptr;
  size_t mappedLength_ = 0;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

}  // namespace platform

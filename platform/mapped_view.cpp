/*
 * Owns one memory mapping of file pages and points callers at the requested byte range inside it.
 * base_ and mappedLength_ describe the whole page-aligned mapping that Unmap releases, while data_
 * and length_ are the caller's window. Moves hand all four over and zero the source, so only one
 * object unmaps.
 */
#include "platform/mapped_view.h"

#include "platform/files.h"
#include "platform/os.h"

namespace platform {

MappedView::~MappedView() { Unmap(); }

MappedView::MappedView(MappedView&& other) noexcept
    : base_(other.base_),
      mappedLength_(other.mappedLength_),
      data_(other.data_),
      length_(other.length_) {
  other.base_ = nullptr;
  other.data_ = nullptr;
  other.mappedLength_ = other.length_ = 0;
}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    Unmap();
    base_ = other.base_;
    mappedLength_ = other.mappedLength_;
    data_ = other.data_;
    length_ = other.length_;
    other.base_ = nullptr;
    other.data_ = nullptr;
    other.mappedLength_ = other.length_ = 0;
  }
  return *this;
}

bool MappedView::Map(const File& file, uint64_t offset, size_t length, bool writable) {
  Unmap();
  if (!file.IsOpen()) {
    SetLastOsError(OsErrorBadHandle());
    return false;
  }
  const int64_t fileSize = file.Size();
  if (fileSize < 0) return false;
  // Written as length > size - offset so that offset + length cannot overflow; the first test
  // keeps the subtraction from wrapping.
  if (offset > static_cast<uint64_t>(fileSize) ||
      length > static_cast<uint64_t>(fileSize) - offset) {
    SetLastOsError(OsErrorInvalidArgument());
    return false;
  }
  if (length == 0) return true;
  // Example with 4096-byte pages: offset 5000 gives aligned 4096 and lead 904, so total is 904 +
  // length.
  const uint64_t aligned = offset - offset % PageSize();
  const size_t lead = static_cast<size_t>(offset - aligned);
  const size_t total = lead + length;
  void* base = MapFilePages(file, aligned, total, writable);
  if (base == nullptr) return false;
  base_ = base;
  mappedLength_ = total;
  data_ = static_cast<uint8_t*>(base) + lead;
  length_ = length;
  return true;
}

void MappedView::Unmap() {
  if (base_) UnmapFilePages(base_, mappedLength_);
  base_ = nullptr;
  data_ = nullptr;
  mappedLength_ = length_ = 0;
}

}  // namespace platform

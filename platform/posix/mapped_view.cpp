#include "platform/mapped_view.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace platform {

size_t PageSize() {
  static const size_t size = [] {
    long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<size_t>(s) : size_t{4096};
  }();
  return size;
}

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
    errno = EBADF;
    return false;
  }
  int64_t fileSize = file.Size();
  if (fileSize < 0) return false;
  if (offset > static_cast<uint64_t>(fileSize) ||
      length > static_cast<uint64_t>(fileSize) - offset) {
    errno = EINVAL;
    return false;
  }
  if (length == 0) return true;
  uint64_t aligned = offset - offset % PageSize();
  size_t lead = static_cast<size_t>(offset - aligned);
  size_t total = lead + length;
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* base =
      ::mmap(nullptr, total, prot, MAP_SHARED, file.Descriptor(), static_cast<off_t>(aligned));
  if (base == MAP_FAILED) return false;
  base_ = base;
  mappedLength_ = total;
  data_ = static_cast<uint8_t*>(base) + lead;
  length_ = length;
  return true;
}

void MappedView::Unmap() {
  if (base_) ::munmap(base_, mappedLength_);
  base_ = nullptr;
  data_ = nullptr;
  mappedLength_ = length_ = 0;
}

}  // namespace platform

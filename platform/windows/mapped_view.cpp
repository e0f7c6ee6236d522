// Views through file mappings. A view starts at a multiple of the allocation granularity
// (64 KiB), not of the page size: PageSize() answers that granularity here, the unit an offset
// is aligned down to.
#include "platform/mapped_view.h"

#include <io.h>

#include <windows.h>

#include "platform/files.h"

namespace platform {

size_t PageSize() {
  static const size_t size = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwAllocationGranularity > 0 ? static_cast<size_t>(info.dwAllocationGranularity)
                                            : size_t{65536};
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
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const int64_t fileSize = file.Size();
  if (fileSize < 0) return false;
  if (offset > static_cast<uint64_t>(fileSize) ||
      length > static_cast<uint64_t>(fileSize) - offset) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (length == 0) return true;
  const uint64_t aligned = offset - offset % PageSize();
  const size_t lead = static_cast<size_t>(offset - aligned);
  const size_t total = lead + length;
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(file.Descriptor()));
  HANDLE mapping =
      ::CreateFileMappingW(h, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  void* base =
      ::MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                      static_cast<DWORD>(aligned >> 32), static_cast<DWORD>(aligned), total);
  const DWORD error = ::GetLastError();
  ::CloseHandle(mapping);  // the view keeps the mapping alive
  if (base == nullptr) {
    ::SetLastError(error);
    return false;
  }
  base_ = base;
  mappedLength_ = total;
  data_ = static_cast<uint8_t*>(base) + lead;
  length_ = length;
  return true;
}

void MappedView::Unmap() {
  if (base_) ::UnmapViewOfFile(base_);
  base_ = nullptr;
  data_ = nullptr;
  mappedLength_ = length_ = 0;
}

}  // namespace platform

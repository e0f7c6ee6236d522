// Views through file mappings. A view starts at a multiple of the allocation granularity
// (64 KiB), not of the page size: PageSize() answers that granularity here, the unit an offset
// is aligned down to.
#include "platform/mapped_view.h"

#include <io.h>

#include <windows.h>

#include "platform/files.h"
#include "platform/os.h"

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

void* MapFilePages(const File& file, uint64_t alignedOffset, size_t length, bool writable) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(file.Descriptor()));
  HANDLE mapping =
      ::CreateFileMappingW(h, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return nullptr;
  void* base = ::MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                               static_cast<DWORD>(alignedOffset >> 32),
                               static_cast<DWORD>(alignedOffset), length);
  const DWORD error = ::GetLastError();
  ::CloseHandle(mapping);  // the view keeps the mapping alive
  if (base == nullptr) ::SetLastError(error);
  return base;
}

void UnmapFilePages(void* base, size_t) { ::UnmapViewOfFile(base); }

}  // namespace platform

/*
 * Maps byte ranges of an open File into memory through mmap and unmaps them again. The page size
 * is read once and cached.
 */
#include "platform/mapped_view.h"

#include <sys/mman.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/os.h"

namespace platform {

size_t PageSize() {
  static const size_t size = [] {
    long s = ::sysconf(_SC_PAGESIZE);
    // 4096 is used when sysconf gives no positive answer.
    return s > 0 ? static_cast<size_t>(s) : size_t{4096};
  }();
  return size;
}

// `alignedOffset` must be a multiple of PageSize(), or mmap fails; MAP_SHARED sends writes through
// to the file. Null means failure.
void* MapFilePages(const File& file, uint64_t alignedOffset, size_t length, bool writable) {
  const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* base = ::mmap(nullptr, length, prot, MAP_SHARED, file.Descriptor(),
                      static_cast<off_t>(alignedOffset));
  return base == MAP_FAILED ? nullptr : base;
}

// `length` must be the one given to MapFilePages for this base.
void UnmapFilePages(void* base, size_t length) { ::munmap(base, length); }

}  // namespace platform

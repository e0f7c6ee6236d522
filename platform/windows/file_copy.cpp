// Windows has no in-kernel copy between two open handles: the range goes through a buffer.
#include "platform/file_copy.h"

#include <memory>

#include <windows.h>

namespace platform {

int64_t CopyRange(const File& from, uint64_t offset, File& to, uint64_t count) {
  if (!from.IsOpen() || !to.IsOpen()) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    NoteFileError(ErrnoError(ERROR_INVALID_HANDLE));
    return -1;
  }
  if (count == 0) return 0;
  constexpr size_t kPiece = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  uint64_t done = 0;
  while (done < count) {
    const size_t want = static_cast<size_t>(count - done < kPiece ? count - done : kPiece);
    const int64_t got = from.ReadAt(offset + done, buffer.get(), want);
    if (got < 0) return -1;
    if (got == 0) break;  // the source ended early
    if (to.Write(buffer.get(), static_cast<size_t>(got)) < 0) return -1;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

// A hint only; the system's lazy writer starts on its own.
void StartWriteback(const File&, uint64_t, uint64_t) {}

}  // namespace platform

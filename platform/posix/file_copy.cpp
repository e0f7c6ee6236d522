/*
 * Copies a byte range between open files, preferring the kernel's copy_file_range and falling back
 * to pread and write through a 1 MiB buffer when the kernel refuses the pair. The source is read
 * at explicit offsets, while the destination is written at its own file position. StartWriteback
 * only asks the kernel to begin flushing a range.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {

namespace {

// Through user memory, for file pairs the kernel will not copy between.
int64_t CopyThroughBuffer(int in, uint64_t offset, int out, uint64_t count, uint64_t done) {
  constexpr size_t kPiece = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  while (done < count) {
    // Each round reads at most 1 MiB: with 3 MiB left it asks for 1 MiB, and with 200 bytes left
    // it asks for just 200.
    size_t want = static_cast<size_t>(count - done < kPiece ? count - done : kPiece);
    ssize_t got = ::pread(in, buffer.get(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      NoteFileError(ReadFailure(errno));
      return -1;
    }
    if (got == 0) break;  // the source ended early
    // A short write is continued from where it stopped until the whole piece is out.
    for (ssize_t written = 0; written < got;) {
      ssize_t n = ::write(out, buffer.get() + written, static_cast<size_t>(got - written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        NoteFileError(WriteFailure(n < 0 ? errno : 0));
        if (n == 0) errno = EIO;
        return -1;
      }
      written += n;
    }
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int64_t CopyRange(const File& from, uint64_t offset, File& to, uint64_t count) {
  int in = from.Descriptor(), out = to.Descriptor();
  if (in < 0 || out < 0) {
    errno = EBADF;
    NoteFileError(ErrnoError(EBADF));
    return -1;
  }
  if (count == 0) return 0;
  uint64_t done = 0;
  while (done < count) {
    // Recomputed each round because the kernel advances `source`; the position of `from` itself is
    // left unchanged.
    loff_t source = static_cast<loff_t>(offset + done);
    // A null output offset writes at, and advances, the output's own file position.
    ssize_t n = ::copy_file_range(in, &source, out, nullptr, static_cast<size_t>(count - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                  errno == ETXTBSY || errno == EPERM)) {
      // These errors mean the kernel will not copy this pair, so the buffer path continues from
      // `done` and keeps the bytes already copied.
      return CopyThroughBuffer(in, offset, out, count, done);
    }
    if (n < 0) {
      NoteFileError(ErrnoError(errno));
      return -1;
    }
    if (n == 0) break;  // the source ended early
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

void StartWriteback(const File& file, uint64_t offset, uint64_t count) {
  if (!file.IsOpen() || count == 0) return;
  int saved = errno;  // a hint that fails changes nothing the caller looks at
  ::sync_file_range(file.Descriptor(), static_cast<off64_t>(offset), static_cast<off64_t>(count),
                    SYNC_FILE_RANGE_WRITE);
  errno = saved;
}

}  // namespace platform

// Copying a range of one open file to another inside the kernel, and starting writeback early.
//
// What a caller may rely on: CopyRange copies `count` bytes from `from` at `offset` (the source's
// file position is left alone) to `to` at its current file position, which advances past them,
// exactly as File::Write would. Where the kernel cannot copy between the two files it falls back
// to reading and writing through a buffer. Answers the bytes copied (count on success, fewer when
// the source ends early), or -1 on an error (LastFileError() tells which; a write fault armed for
// tests counts one write per call). No state; any thread.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace platform {

int64_t CopyRange(const File& from, uint64_t offset, File& to, uint64_t count);

// Starts writing the range's dirty pages to disk without waiting for them, so that a later
// Sync() has less left to do. A hint only: it guarantees nothing about durability.
void StartWriteback(const File& file, uint64_t offset, uint64_t count);

}  // namespace platform

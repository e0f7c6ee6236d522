/*
 * Gives Stream default behaviour built on its five pure methods, and FileStream, which forwards
 * them to a platform::File opened for reading. The default Map copies the whole content once into
 * an owned buffer and hands that same buffer back until Unmap frees it. FileStream instead maps
 * the file through one MappedView shared by all Map calls, released only when the count of Map
 * calls falls back to zero. FileStream narrows the file's 64-bit results to the 32-bit interface:
 * failed reads and writes answer 0, failed seeks 0xFFFFFFFF.
 */
#include "storage/stream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace storage {

Stream::Stream() { SetTypeName("KStream"); }

Stream::~Stream() = default;

void Stream::SetTypeName(const char* name) {
  std::strncpy(typeName_, name, sizeof(typeName_) - 1);
  typeName_[sizeof(typeName_) - 1] = '\0';
}

bool Stream::IsEOF() { return Tell() >= GetSize(); }

bool Stream::IsValid() { return true; }

uint8_t* Stream::Map(int /*flags*/) {
  if (!mapBuffer_) {
    uint32_t size = GetSize();
    // One extra byte holds a terminating 0; nothrow turns a failed allocation into a null answer
    // rather than an exception.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t{size} + 1]);
    if (!buffer) return nullptr;
    buffer[size] = 0;
    uint32_t position = Tell();
    Seek(0, platform::SeekOrigin::Start);
    // The read is chunked because counts are signed 32-bit.
    uint32_t done = 0;
    while (done < size) {
      // With a 3 GiB stream this reads 1 GiB three times; an uncapped count that large would turn
      // negative in int32_t.
      int32_t chunk = static_cast<int32_t>(std::min<uint32_t>(size - done, 0x40000000u));
      int32_t got = Read(buffer.get() + done, chunk);
      if (got <= 0) break;
      done += static_cast<uint32_t>(got);
    }
    // A read that stops early leaves the rest zeroed, so the buffer always holds size defined
    // bytes.
    std::memset(buffer.get() + done, 0, size - done);
    Seek(static_cast<int32_t>(position), platform::SeekOrigin::Start);
    mapBuffer_ = std::move(buffer);
  }
  return mapBuffer_.get();
}

void Stream::Unmap(int /*ignored*/) { mapBuffer_.reset(); }

uint32_t Stream::GetUncompressedSizeFor(uint32_t /*storedSize*/) { return 0; }

uint32_t Stream::GetUncompressedSize() { return GetSize(); }

FileStream::FileStream(const std::string& path) {
  SetTypeName("KFileStream");
  file_.Open(path, platform::File::Mode::Read);
}

FileStream::~FileStream() {
  view_.Unmap();
  file_.Close();
}

int32_t FileStream::Read(void* buffer, int32_t count) {
  if (!file_.IsOpen() || count <= 0 || buffer == nullptr) return 0;
  int64_t got = file_.Read(buffer, static_cast<size_t>(count));
  return got > 0 ? static_cast<int32_t>(got) : 0;
}

int32_t FileStream::Write(const void* buffer, int32_t count) {
  if (!file_.IsOpen() || count <= 0 || buffer == nullptr) return 0;
  int64_t put = file_.Write(buffer, static_cast<size_t>(count));
  return put > 0 ? static_cast<int32_t>(put) : 0;
}

uint32_t FileStream::Seek(int32_t offset, platform::SeekOrigin origin) {
  if (!file_.IsOpen()) return 0xFFFFFFFFu;
  int64_t position = file_.Seek(offset, origin);
  // A position that does not fit in 32 bits cannot be answered and is treated as a failure.
  if (position < 0 || position > 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(position);
}

uint32_t FileStream::Tell() {
  if (!file_.IsOpen()) return 0;
  int64_t position = file_.Tell();
  return position < 0 ? 0 : static_cast<uint32_t>(position);
}

uint32_t FileStream::GetSize() {
  if (!file_.IsOpen()) return 0;
  int64_t size = file_.Size();
  return size < 0 ? 0 : static_cast<uint32_t>(size);
}

bool FileStream::IsEOF() { return GetSize() == Tell(); }

bool FileStream::IsValid() { return file_.IsOpen(); }

uint8_t* FileStream::Map(int flags) {
  ++mapCount_;
  if (view_.IsMapped()) return view_.mutable_data();
  if (!file_.IsOpen()) return nullptr;
  if (!view_.Map(file_, 0, GetSize(), (flags & kMapWrite) != 0)) return nullptr;
  return view_.mutable_data();
}

void FileStream::Unmap(int /*ignored*/) {
  // An Unmap without a pending Map is ignored; the view goes only with the last matching Unmap.
  if (mapCount_ <= 0) return;
  if (--mapCount_ == 0) view_.Unmap();
}

}  // namespace storage

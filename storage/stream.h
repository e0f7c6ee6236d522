// Stream: the byte stream of the storage layer, and FileStream, a read-only stream over one
// operating-system file. PackedFile (packed_archive.h) streams archive entries.
//
// What a caller may rely on:
//  - Sizes and positions are unsigned 32-bit, counts signed 32-bit; a negative count moves
//    nothing and answers 0. Nothing throws.
//  - A stream is used by one thread at a time.
//  - Map() answers the whole content as one buffer that stays valid until the matching Unmap().
//    The default Map reads the content into a buffer of GetSize() + 1 bytes (the last one 0)
//    and leaves the position where it was; every call answers the same buffer until Unmap().
//    FileStream maps the file and counts Map calls: each needs its Unmap before the view goes.
//  - FileStream opens an existing file for reading only; IsValid() is false when that failed,
//    and then every read answers 0. Its Seek answers 0xFFFFFFFF on failure; its IsEOF tests
//    position == size (a position past the end is not EOF), unlike the default (>=).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/mapped_view.h"

namespace storage {

class Stream {
 public:
  // Bit of Map()'s flags asking for a writable view (FileStream only).
  static constexpr int kMapWrite = 2;

  Stream();
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual uint32_t Seek(int32_t offset, platform::SeekOrigin origin) = 0;
  virtual uint32_t Tell() = 0;
  virtual uint32_t GetSize() = 0;
  virtual bool IsEOF();
  virtual bool IsValid();
  virtual uint8_t* Map(int flags = 0);
  virtual void Unmap(int ignored = 0);
  virtual uint32_t GetUncompressedSizeFor(uint32_t storedSize);
  virtual uint32_t GetUncompressedSize();

  // Class name for diagnostics ("KStream", "KFileStream", "KPackingFile").
  const char* TypeName() const { return typeName_; }

 protected:
  void SetTypeName(const char* name);

 private:
  std::unique_ptr<uint8_t[]> mapBuffer_;
  char typeName_[64] = {};
};

class FileStream : public Stream {
 public:
  explicit FileStream(const std::string& path);
  ~FileStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  // Always 0: the file is open for reading only.
  int32_t Write(const void* buffer, int32_t count) override;
  uint32_t Seek(int32_t offset, platform::SeekOrigin origin) override;
  uint32_t Tell() override;
  uint32_t GetSize() override;
  bool IsEOF() override;
  bool IsValid() override;
  // Maps the whole file; null when it cannot be mapped (an empty file included).
  uint8_t* Map(int flags = 0) override;
  void Unmap(int ignored = 0) override;

 private:
  int32_t mapCount_ = 0;
  platform::MappedView view_;
  platform::File file_;
};

}  // namespace storage

// FileBlockSource: the first `length` bytes of a file, handed to a streamed inflate (or any other
// reader of pieces) one window at a time, so that the file is never in memory whole.
//
// Contract: one thread at a time; the file is opened through the Env on the first Next. A file
// that cannot be opened or read ends the bytes with Failure() holding the reason; a file shorter
// than `length` delivers nothing (RanShort() true, Failure() ok), even when its first bytes
// would make a whole block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"
#include "platform/status.h"
#include "storage/compressed_block.h"

namespace storage {

class FileBlockSource : public BlockSource {
 public:
  FileBlockSource(platform::Env& env, std::string path, uint64_t length);
  const uint8_t* Next(size_t want, size_t& got) override;

  const platform::Status& Failure() const { return failure_; }
  bool RanShort() const { return short_; }
  uint64_t Delivered() const { return delivered_; }

 private:
  platform::Env& env_;
  std::string path_;
  uint64_t length_;
  uint64_t delivered_ = 0;
  bool opened_ = false;
  bool short_ = false;
  platform::File file_;
  std::unique_ptr<uint8_t[]> buffer_;
  platform::Status failure_ = platform::Status::Ok();
};

}  // namespace storage

#include "storage/file_block_source.h"

#include <algorithm>
#include <utility>

namespace storage {

FileBlockSource::FileBlockSource(platform::Env& env, std::string path, uint64_t length)
    : env_(env), path_(std::move(path)), length_(length) {}

const uint8_t* FileBlockSource::Next(size_t want, size_t& got) {
  got = 0;
  if (!failure_.ok() || short_ || delivered_ >= length_ || want == 0) return nullptr;
  if (!opened_) {
    opened_ = true;
    if (platform::Status opened = env_.Open(path_, platform::File::Mode::Read, file_);
        !opened.ok()) {
      failure_ = std::move(opened);
      return nullptr;
    }
    // A file that no longer holds the bytes it was taken with is not that download, even when
    // what it holds still reads as a whole block.
    const int64_t size = file_.Size();
    if (size < 0) {
      failure_ = platform::Status::FromSystem(file_.LastError(), path_, "size");
      return nullptr;
    }
    if (static_cast<uint64_t>(size) < length_) {
      short_ = true;
      return nullptr;
    }
    buffer_.reset(new uint8_t[kInflateWindow]);
  }
  const size_t count =
      static_cast<size_t>(std::min<uint64_t>({want, kInflateWindow, length_ - delivered_}));
  const int64_t read = file_.Read(buffer_.get(), count);
  if (read < 0) {
    failure_ = platform::Status::FromSystem(file_.LastError(), path_, "read");
    return nullptr;
  }
  if (read == 0) {
    short_ = true;
    return nullptr;
  }
  got = static_cast<size_t>(read);
  delivered_ += got;
  return buffer_.get();
}

}  // namespace storage

#include "patch/protocol.h"

#include <climits>
#include <cstring>

#include "storage/compressed_block.h"

namespace patch {

int32_t ParseReplyInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate in 64 bits and saturate: a server's number must never overflow a signed int.
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

namespace {

// "name version" plus an optional suffix, cut to kRequestHeadLimit (255) characters.
std::string RequestHead(std::string_view appName, int32_t version, std::string_view suffix) {
  std::string head(appName);
  head += ' ';
  head += std::to_string(version);
  head += suffix;
  if (head.size() > kRequestHeadLimit) head.resize(kRequestHeadLimit);
  return head;
}

}  // namespace

std::string BuildQueryRequest(std::string_view appName, int32_t version) {
  return "QUERY " + RequestHead(appName, version, "\n") + "\n";
}

std::string BuildFileInfoRequest(std::string_view appName, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string request = "file_info ";
  request += appName;
  request += ' ';
  for (const std::string& name : names) {
    request += name;
    request += ':';
  }
  request += '\n';
  return request;
}

std::string BuildCheckListRequest(std::string_view appName, int32_t version) {
  return "check_list " + RequestHead(appName, version, "") + "\n";
}

bool IsReplyComplete(std::string_view text) { return text.find("\n\n") != std::string_view::npos; }

namespace {

int32_t ReadLe32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                              uint32_t(b[3]) << 24);
}

// Length of the text up to the first zero byte.
size_t UpToZero(const char* data, size_t size) {
  const void* zero = std::memchr(data, 0, size);
  return zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : size;
}

// A list within kMaxListBytes and kMaxListLines (counted as line feeds: splitting cannot give
// more than one line per line feed plus one).
bool IsWithinListBounds(std::string_view text) {
  if (text.size() > kMaxListBytes) return false;
  size_t lines = 0;
  for (const char *p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p) {
    if (++lines > kMaxListLines) return false;
  }
  return true;
}

}  // namespace

CheckListReader::Result CheckListReader::Feed(const void* data, size_t size) {
  if (result_ != Result::NeedMore) return result_;
  pending_.append(static_cast<const char*>(data), size);
  result_ = Interpret();
  return result_;
}

CheckListReader::Result CheckListReader::Interpret() {
  size_t held = pending_.size() - consumed_;
  if (!haveVersion_ && held >= 4) {
    version_ = ReadLe32(pending_.data() + consumed_);
    consumed_ += 4;
    held -= 4;
    haveVersion_ = true;
    if (version_ != requested_) return Result::VersionMismatch;
  }
  if (haveVersion_ && !haveChunk_ && held >= 4) {
    chunk_ = ReadLe32(pending_.data() + consumed_);
    consumed_ += 4;
    held -= 4;
    haveChunk_ = true;
    if (chunk_ < 1) return Result::BadChunkSize;
    // No check list needs more: a larger size would make the reader wait for, and hold, it all.
    if (chunk_ > kMaxCheckListChunk) return Result::TooLarge;
  }
  if (!haveChunk_ || held < static_cast<size_t>(chunk_)) return Result::NeedMore;

  const auto* bytes = reinterpret_cast<const uint8_t*>(pending_.data() + consumed_);
  if (chunk_ >= static_cast<int32_t>(storage::kBlockHeaderSize) &&
      std::memcmp(bytes, storage::kBlockMagic, sizeof storage::kBlockMagic) == 0) {
    // The announced size decides the allocation: refuse it before unpacking.
    if (storage::BlockUncompressedSize(bytes, static_cast<size_t>(chunk_)) > kMaxListBytes) {
      return Result::TooLarge;
    }
    std::string unpacked;
    if (!storage::DecompressBlockTo(bytes, static_cast<size_t>(chunk_), unpacked, kMaxListBytes)) {
      return Result::UncompressFailed;
    }
    unpacked.resize(UpToZero(unpacked.data(), unpacked.size()));
    text_ = std::move(unpacked);
  } else {
    // A plain chunk: everything received, also beyond the chunk size.
    const char* plain = pending_.data() + consumed_;
    text_.assign(plain, UpToZero(plain, held));
  }
  pending_.clear();
  pending_.shrink_to_fit();
  if (!IsWithinListBounds(text_)) {
    text_.clear();
    text_.shrink_to_fit();
    return Result::TooLarge;
  }
  return Result::Done;
}

}  // namespace patch

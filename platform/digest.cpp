/*
 * Sha256Hex runs one Sha256Stream over a single buffer; Hex finalises once and marks the stream
 * spent.
 */
#include "platform/digest.h"

namespace platform {

std::string Sha256Hex(const void* data, size_t size) {
  Sha256Stream stream;
  stream.Add(data, size);
  return stream.Hex();
}

std::string Sha256Stream::Hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t digest[kSha256Bytes];
  if (context_ == nullptr || failed_ || !Finish(digest)) return {};
  failed_ = true;  // finalised
  std::string out;
  out.reserve(2 * kSha256Bytes);
  for (const uint8_t byte : digest) {
    // The high nibble comes first, so byte 0x3f gives "3f".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

}  // namespace platform

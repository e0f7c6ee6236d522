// Request lines of the patch server: any bytes parse or are refused with a reason, never fault;
// an accepted request carries a valid kind and the log excerpt of any bytes stays printable and
// bounded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  server::Request request;
  std::string reason;
  if (server::ParseRequestLine(line, request, reason)) {
    if (request.kind != server::Request::Kind::None) FUZZ_CHECK(!request.appName.empty());
    if (request.kind != server::Request::Kind::FileInfo) FUZZ_CHECK(request.names.empty());
  } else {
    FUZZ_CHECK(!reason.empty());
  }

  const size_t limit = size % 97;
  const std::string excerpt = server::PrintableExcerpt(line, limit);
  // The limit is checked before each character, so the last "\xNN" and the "..." that marks a
  // cut may pass it.
  FUZZ_CHECK(excerpt.size() <= limit + 3 + 3);
  for (char c : excerpt) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
  return 0;
}

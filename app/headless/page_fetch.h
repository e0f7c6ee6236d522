// Fetching the start page for the terminal face: http://, https:// and file:// through libcurl,
// bounded in size and time. Called on the UI thread; never throws.
#pragma once

#include <string>

namespace app::headless {

struct PageFetchLimits {
  size_t maxBytes = size_t{4} << 20;  // a larger page reads as a page without directives
  long timeoutMs = 20000;             // the whole transfer
  long connectTimeoutMs = 10000;
};

struct PageFetchResult {
  enum class Outcome {
    Loaded,     // `source` holds the page
    NoContent,  // loaded, but too large, binary or not HTML: a page without directives
    Failed,     // unreachable, refused, timed out, HTTP error: `status` says why
  };
  Outcome outcome = Outcome::Failed;
  std::string source;
  int status = 0;  // the HTTP status, or the negative libcurl code of a transfer failure
};

PageFetchResult FetchPage(const std::string& url, const PageFetchLimits& limits = {});

// True when the bytes read as an HTML page the directives may be read from: no zero byte.
bool LooksLikeText(const std::string& bytes);

}  // namespace app::headless

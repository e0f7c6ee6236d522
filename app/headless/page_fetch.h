// Fetching the start page for the terminal face: http://, https:// and file://, bounded in size
// and time; through libcurl, or the system's internet client on Windows. Called on the UI thread;
// never throws.
#pragma once

#include <atomic>
#include <string>

#include "app/browser_host.h"

namespace app::headless {

struct PageFetchLimits {
  size_t maxBytes = kMaxPageBytes;  // the bound of both faces (browser_host.h)
  long timeoutMs = 20000;           // the whole transfer
  long connectTimeoutMs = 10000;
};

struct PageFetchResult {
  enum class Outcome {
    Loaded,       // `source` holds the page (0 bytes in it removed)
    NoContent,    // loaded, but not text (a binary content type): a page without directives
    TooLarge,     // more than maxBytes: not a page to bind
    Failed,       // unreachable, refused, timed out, HTTP error: `status` says why
    Interrupted,  // the interrupt flag was raised while fetching
  };
  Outcome outcome = Outcome::Failed;
  std::string source;
  int status = 0;  // the HTTP status, or the negative libcurl (WinINet) code of a transfer failure
};

// Fetches `url`. While it waits (for the name, the connection or the bytes) it looks at
// `interrupt` at least every 100 ms and gives up soon after the flag is raised.
PageFetchResult FetchPage(const std::string& url, const PageFetchLimits& limits = {},
                          const std::atomic<bool>* interrupt = nullptr);

}  // namespace app::headless

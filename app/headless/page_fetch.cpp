/*
 * Fetches the start page in a single blocking libcurl easy transfer, bounded by PageFetchLimits in
 * size, total time and connect time, and never looks at an interrupt flag. Write collects the body
 * into the result until the size bound is exceeded. After the transfer, FetchPage ranks the
 * outcomes: an oversized body, then a transfer error, then an HTTP error, then content that is not
 * text, before it reports the page as Loaded.
 */
#include "app/headless/page_fetch.h"

#include <curl/curl.h>

#include "platform/ascii_text.h"

namespace app::headless {

namespace {

struct Sink {
  std::string* out;
  size_t limit;
  bool tooLarge = false;
};

// Example: with a limit of 1000 bytes, 900 already held and 200 arriving, 1100 exceeds 1000, so
// the flag is set and nothing is appended. Because fewer bytes are taken than were offered,
// libcurl ends the transfer with a write error.
size_t Write(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const size_t bytes = size * count;
  if (sink.out->size() + bytes > sink.limit) {
    sink.tooLarge = true;
    return 0;  // stops the transfer
  }
  sink.out->append(data, bytes);
  return bytes;
}

}  // namespace

// A single NUL byte anywhere makes the body count as not text.
bool LooksLikeText(const std::string& bytes) { return bytes.find('\0') == std::string::npos; }

PageFetchResult FetchPage(const std::string& url, const PageFetchLimits& limits) {
  PageFetchResult result;
  // The scheme is checked without regard to case before libcurl is touched; any other scheme
  // leaves the outcome Failed with status -CURLE_UNSUPPORTED_PROTOCOL.
  if (!platform::StartsWithNoCase(url, "http://") && !platform::StartsWithNoCase(url, "https://") &&
      !platform::StartsWithNoCase(url, "file://")) {
    result.status = -CURLE_UNSUPPORTED_PROTOCOL;
    return result;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.status = -CURLE_FAILED_INIT;
    return result;
  }
  Sink sink{&result.source, limits.maxBytes};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters because the program
  // installs its own SIGINT and SIGTERM handler.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "ZIzavez");
  const CURLcode code = curl_easy_perform(curl);
  long httpStatus = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpStatus);
  char* contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
  // The content-type string belongs to the handle, so it is copied before curl_easy_cleanup frees
  // it.
  const std::string type = contentType ? contentType : "";
  curl_easy_cleanup(curl);

  // This is checked before `code`, because the write error caused by stopping an oversized body
  // would otherwise be reported as a transfer failure.
  if (sink.tooLarge) {
    result.source.clear();
    result.outcome = PageFetchResult::Outcome::NoContent;
    result.status = static_cast<int>(httpStatus);
    return result;
  }
  if (code != CURLE_OK) {
    result.source.clear();
    // Transfer errors are reported as negative libcurl codes, so a time-out
    // (CURLE_OPERATION_TIMEDOUT, 28) gives a status of -28 and the outcome stays Failed.
    result.status = -static_cast<int>(code);
    return result;
  }
  // An HTTP error keeps its positive status, for example 404, with the outcome Failed.
  if (httpStatus >= 400) {
    result.source.clear();
    result.status = static_cast<int>(httpStatus);
    return result;
  }
  result.status = static_cast<int>(httpStatus);
  // A reply that reports no content type at all is treated as text.
  const bool textType = type.empty() || platform::StartsWithNoCase(type, "text/") ||
                        platform::StartsWithNoCase(type, "application/xhtml");
  if (!textType || !LooksLikeText(result.source)) {
    result.source.clear();
    result.outcome = PageFetchResult::Outcome::NoContent;
    return result;
  }
  result.outcome = PageFetchResult::Outcome::Loaded;
  return result;
}

}  // namespace app::headless

/*
 * Fetches the start page through libcurl's multi interface, so that the caller's interrupt flag is
 * checked at least every 100 ms, even during the name lookup and the connect. Write and Progress
 * share one Sink: Write enforces the size bound and Progress aborts the transfer once the flag is
 * raised. After the loop, the result code is taken from the multi handle's DONE message and the
 * response details from the easy handle before both are freed. The outcome is then chosen in a
 * fixed order: Interrupted, TooLarge, transfer error, HTTP error, NoContent, and finally Loaded,
 * with NUL bytes removed from the page.
 */
#include "app/headless/page_fetch.h"

#include <curl/curl.h>

#include <algorithm>

#include "platform/ascii_text.h"

namespace app::headless {

namespace {

// How long one wait for the transfer lasts before the interrupt flag is looked at again.
constexpr int kWaitSliceMs = 100;

// Both callbacks receive this Sink; `interrupt` may be null, in which case the fetch cannot be
// interrupted.
struct Sink {
  std::string* out;
  size_t limit;
  const std::atomic<bool>* interrupt;
  bool tooLarge = false;
};

size_t Write(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const size_t bytes = size * count;
  // Example: with a 1000-byte limit, 900 bytes held and 200 arriving, nothing is appended and 0 is
  // returned. libcurl then ends the transfer, and the tooLarge flag decides the outcome.
  if (sink.out->size() + bytes > sink.limit) {
    sink.tooLarge = true;
    return 0;  // stops the transfer
  }
  sink.out->append(data, bytes);
  return bytes;
}

// Called by libcurl during every phase of the transfer; a non-zero answer aborts it.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Sink& sink = *static_cast<const Sink*>(user);
  return sink.interrupt && sink.interrupt->load() ? 1 : 0;
}

// This is checked at the top of every slice, because a break out of the loop produces no DONE
// message and `code` would otherwise stay CURLE_OK.
bool Interrupted(const std::atomic<bool>* interrupt) { return interrupt && interrupt->load(); }

}  // namespace

PageFetchResult FetchPage(const std::string& url, const PageFetchLimits& limits,
                          const std::atomic<bool>* interrupt) {
  PageFetchResult result;
  if (!platform::StartsWithNoCase(url, "http://") && !platform::StartsWithNoCase(url, "https://") &&
      !platform::StartsWithNoCase(url, "file://")) {
    result.status = -CURLE_UNSUPPORTED_PROTOCOL;
    return result;
  }
  CURL* curl = curl_easy_init();
  // The multi handle is created only when the easy handle was, so a failure of either one ends up
  // in the same clean-up branch.
  CURLM* multi = curl ? curl_multi_init() : nullptr;
  if (!multi) {
    if (curl) curl_easy_cleanup(curl);
    result.status = -CURLE_FAILED_INIT;
    return result;
  }
  // The Sink lives on this stack frame for the whole transfer; libcurl keeps pointers to it until
  // the handles are freed.
  Sink sink{&result.source, limits.maxBytes, interrupt};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  // libcurl calls the XFERINFO callback only while progress reporting is switched on, so this line
  // is required for Progress to run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "ZIzavez");

  // The multi interface waits in short slices, so that the name lookup and the connect, where
  // libcurl calls the progress function only about once a second, end soon after an interrupt.
  CURLcode code = CURLE_OK;
  bool interrupted = false;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    code = CURLE_FAILED_INIT;
  } else {
    // `running` starts at 1 so the loop body runs at least once; curl_multi_perform then sets it
    // to 0 when the transfer ends. The poll waits for activity for no longer than kWaitSliceMs, so
    // a flag raised during a connect is seen within about 100 ms.
    for (int running = 1; running > 0;) {
      if (Interrupted(interrupt)) {
        interrupted = true;
        break;
      }
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running > 0 && curl_multi_poll(multi, nullptr, 0, kWaitSliceMs, nullptr) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
    int left = 0;
    // Only a finished transfer leaves a DONE message; its result replaces `code`. After an early
    // break there is none, and `code` keeps its earlier value.
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
    // An abort requested by Progress is reported by libcurl as ABORTED_BY_CALLBACK and is counted
    // as an interrupt here, not as a failure.
    if (code == CURLE_ABORTED_BY_CALLBACK) interrupted = true;
    // The easy handle is detached before the multi handle is cleaned up, and remains usable for
    // the getinfo calls below.
    curl_multi_remove_handle(multi, curl);
  }
  long httpStatus = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpStatus);
  char* contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
  // The content-type string is owned by the easy handle and is copied before curl_easy_cleanup
  // frees it.
  const std::string type = contentType ? contentType : "";
  curl_multi_cleanup(multi);
  curl_easy_cleanup(curl);

  // The HTTP status is kept for every outcome; only a transfer error below replaces it with a
  // negative libcurl code.
  result.status = static_cast<int>(httpStatus);
  if (interrupted) {
    result.source.clear();
    result.outcome = PageFetchResult::Outcome::Interrupted;
    return result;
  }
  // This is checked before `code`, because the oversized body ends with a write error that would
  // otherwise be reported as a transfer failure.
  if (sink.tooLarge) {
    result.source.clear();
    result.outcome = PageFetchResult::Outcome::TooLarge;
    return result;
  }
  if (code != CURLE_OK) {
    result.source.clear();
    result.status = -static_cast<int>(code);
    return result;
  }
  // An HTTP error keeps its positive status, for example 404, and the outcome stays Failed.
  if (httpStatus >= 400) {
    result.source.clear();
    return result;
  }
  const bool textType = type.empty() || platform::StartsWithNoCase(type, "text/") ||
                        platform::StartsWithNoCase(type, "application/xhtml");
  // A reply that reports no content type passes as text; an explicit type that is not text/ or
  // application/xhtml gives NoContent with an empty source.
  if (!textType) {
    result.source.clear();
    result.outcome = PageFetchResult::Outcome::NoContent;
    return result;
  }
  // A 0 byte is no character of the page: it is left out, and the rest reads as written.
  result.source.erase(std::remove(result.source.begin(), result.source.end(), '\0'),
                      result.source.end());
  result.outcome = PageFetchResult::Outcome::Loaded;
  return result;
}

}  // namespace app::headless

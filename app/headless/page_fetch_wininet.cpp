// The start page on Windows: http:// and https:// through the system's internet client
// (platform/internet_session.h), file:// from the disk. The same bounds and outcomes as the
// libcurl fetch of the other systems; a transfer failure's status is the negative WinINet error.
#include <algorithm>
#include <chrono>

#include "app/headless/page_fetch.h"
#include "patch/transfer.h"
#include "platform/ascii_text.h"
#include "platform/files.h"
#include "platform/internet_session.h"

namespace app::headless {

namespace {

// WinINet's error for a file:// page that cannot be read (ERROR_INTERNET_ITEM_NOT_FOUND).
constexpr int kItemNotFound = 12028;
// What a page of another status may send before the connection is dropped instead.
constexpr size_t kDrainLimit = 64 * 1024;

bool IsTextType(const std::string& type) {
  return type.empty() || platform::StartsWithNoCase(type, "text/") ||
         platform::StartsWithNoCase(type, "application/xhtml");
}

void Loaded(PageFetchResult& result) {
  // A 0 byte is no character of the page: it is left out, and the rest reads as written.
  result.source.erase(std::remove(result.source.begin(), result.source.end(), '\0'),
                      result.source.end());
  result.outcome = PageFetchResult::Outcome::Loaded;
}

// "file:///C:/games/page.html" and "file://C:/games/page.html" name C:/games/page.html.
PageFetchResult FetchFile(const std::string& url, const PageFetchLimits& limits) {
  PageFetchResult result;
  std::string path = patch::PercentDecode(url.substr(7));
  path = path.substr(0, path.find_first_of("?#"));
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  const int64_t size = platform::FileSize(path);
  if (size < 0) {
    result.status = -kItemNotFound;
    return result;
  }
  if (static_cast<uint64_t>(size) > limits.maxBytes) {
    result.outcome = PageFetchResult::Outcome::TooLarge;
    return result;
  }
  if (!platform::ReadFile(path, result.source)) {
    result.source.clear();
    result.status = -kItemNotFound;
    return result;
  }
  if (result.source.size() > limits.maxBytes) {  // grew since its size was taken
    result.source.clear();
    result.outcome = PageFetchResult::Outcome::TooLarge;
    return result;
  }
  Loaded(result);
  return result;
}

}  // namespace

PageFetchResult FetchPage(const std::string& url, const PageFetchLimits& limits,
                          const std::atomic<bool>* interrupt) {
  PageFetchResult result;
  if (platform::StartsWithNoCase(url, "file://")) return FetchFile(url, limits);
  patch::ServerUrl parts;
  if ((!platform::StartsWithNoCase(url, "http://") && !platform::StartsWithNoCase(url, "https://")) ||
      !patch::ParseServerUrl(url, parts)) {
    result.status = -static_cast<int>(platform::kInternetInvalidUrl);
    return result;
  }
  platform::InternetTarget target;
  target.service = parts.scheme == "https" ? platform::InternetTarget::Service::Https
                                           : platform::InternetTarget::Service::Http;
  target.host = parts.host;
  target.port = static_cast<uint16_t>(parts.port);
  target.user = parts.user;
  target.password = parts.password;
  target.userAgent = "ZIzavez";
  target.connectTimeoutMs = static_cast<int>(limits.connectTimeoutMs);
  target.stallTimeoutMs = static_cast<int>(limits.timeoutMs);
  std::string path = url.substr(parts.pathAt);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path[0] != '/') path.insert(0, "/");

  // The whole fetch is bounded like a transfer's time-out; the interrupt is looked at between the
  // session's short waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.timeoutMs);
  bool interrupted = false;
  bool timedOut = false;
  bool tooLarge = false;
  auto stop = [&] {
    if (interrupt != nullptr && interrupt->load()) interrupted = true;
    if (std::chrono::steady_clock::now() >= deadline) timedOut = true;
    return interrupted || timedOut;
  };
  auto pieces = [&](const void* data, int size) {
    if (result.source.size() + static_cast<size_t>(size) > limits.maxBytes) {
      tooLarge = true;
      return false;
    }
    result.source.append(static_cast<const char*>(data), static_cast<size_t>(size));
    return true;
  };
  platform::InternetSession session(target);
  const platform::InternetReply reply = session.Get(path, std::string(), kDrainLimit, pieces, stop);
  result.status = static_cast<int>(reply.status);
  if (interrupted) {
    result.source.clear();
    result.outcome = PageFetchResult::Outcome::Interrupted;
    return result;
  }
  if (tooLarge) {
    result.source.clear();
    result.outcome = PageFetchResult::Outcome::TooLarge;
    return result;
  }
  if (timedOut || reply.failedStep != platform::InternetReply::Step::None) {
    result.source.clear();
    result.status = -static_cast<int>(timedOut ? platform::kInternetTimeout : reply.error);
    return result;
  }
  // Redirects were followed; a status that is still one, or an error, fails. Only a 200's body is
  // handed on: another success is a page without content.
  if (reply.status < 200 || reply.status >= 300) {
    result.source.clear();
    return result;
  }
  if (!IsTextType(reply.contentType)) {
    result.source.clear();
    result.outcome = PageFetchResult::Outcome::NoContent;
    return result;
  }
  Loaded(result);
  return result;
}

}  // namespace app::headless

#include "patch/transfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "config/settings_tree.h"
#include "patch/connection.h"
#include "patch/url_scheme.h"

namespace patch {

namespace {

constexpr long kConnectTimeoutS = 30;
constexpr long kStallSeconds = 60;  // less than 1 byte/s for this long is a dead link
constexpr long kReceiveBuffer = 512 * 1024;
constexpr size_t kMaxRefusedBody = 1 << 20;  // refused answers' bodies are drained up to this
constexpr int kCancelSliceMs = 20;           // how often a transfer looks at its cancel flag

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Cut(const std::string& text) {
  return text.size() > MirrorTransfer::kMaxText ? text.substr(0, MirrorTransfer::kMaxText) : text;
}

// A host text that would change the meaning of the URL built around it is refused.
bool IsPlainHost(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 32 || c == 127 || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
      return false;
  }
  return true;
}

struct TransferContext {
  CURL* curl = nullptr;
  DownloadSink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool http = false;
  int64_t received = 0;
  size_t refusedBody = 0;
  bool sinkStopped = false;
  bool cancelled = false;
  bool bodyStarted = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<TransferContext*>(user);
  const size_t bytes = size * count;
  if (ctx->http) {
    long status = 0;
    curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      // A refused request's body is read and dropped so that the connection stays usable for
      // the next file; an endless one is cut off.
      ctx->refusedBody += bytes;
      return ctx->refusedBody > kMaxRefusedBody ? 0 : bytes;
    }
  }
  if (bytes == 0) return 0;
  ctx->bodyStarted = true;
  ctx->received += static_cast<int64_t>(bytes);
  if (ctx->sink == nullptr) return bytes;
  // Pieces are at most the receive buffer, well inside int.
  if (!ctx->sink->Write(data, static_cast<int>(bytes))) {
    ctx->sinkStopped = true;
    return 0;
  }
  return bytes;
}

bool IsCancelled(TransferContext& ctx) {
  if ((ctx.cancel != nullptr && ctx.cancel->load()) ||
      (ctx.sink != nullptr && ctx.sink->IsCancelled())) {
    ctx.cancelled = true;
  }
  return ctx.cancelled;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return IsCancelled(*static_cast<TransferContext*>(user)) ? 1 : 0;
}

// A host libcurl takes as an address without a lookup.
bool IsAddressLiteral(const std::string& host) {
  unsigned char raw[16];
  if (inet_pton(AF_INET, host.c_str(), raw) == 1) return true;
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), raw) == 1;
}

// Failures in making the request at all, before anything went on the wire.
bool IsSetupFailure(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_OUT_OF_MEMORY ||
         code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_BAD_FUNCTION_ARGUMENT ||
         code == CURLE_FAILED_INIT;
}

}  // namespace

// ---- MirrorTransfer --------------------------------------------------------------------

MirrorTransfer::MirrorTransfer(int scheme) : scheme_(scheme) {
  InitCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    lastError_ = CURLE_FAILED_INIT;
    return;
  }
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "ZIzavez");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // A lookup libcurl makes itself (a redirect's host) is left to finish on its own thread when
  // the transfer stops, instead of being waited for.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(curl);
    lastError_ = CURLE_FAILED_INIT;
    return;
  }
  multi_ = multi;
  internet_ = curl;
}

MirrorTransfer::~MirrorTransfer() {
  if (internet_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(internet_));
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (headers_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(headers_));
  if (resolve_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(resolve_));
}

int MirrorTransfer::ResolveHost() {
  if (resolve_ != nullptr || IsAddressLiteral(host_)) return CURLE_OK;
  std::vector<std::string> addresses;
  const LookupResult result = LookUpHost(host_, AF_UNSPEC, addresses,
                                         WaitLimit::After(cancel_, int{kConnectTimeoutS} * 1000));
  if (result == LookupResult::Cancelled) return CURLE_ABORTED_BY_CALLBACK;
  if (result != LookupResult::Found) return CURLE_COULDNT_RESOLVE_HOST;
  std::string entry = host_ + ":" + std::to_string(port_) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) entry += ',';
    const bool v6 = addresses[i].find(':') != std::string::npos;
    entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
  }
  curl_slist* list = curl_slist_append(nullptr, entry.c_str());
  if (list == nullptr) return CURLE_OUT_OF_MEMORY;
  resolve_ = list;
  curl_easy_setopt(static_cast<CURL*>(internet_), CURLOPT_RESOLVE, list);
  return CURLE_OK;
}

MirrorTransfer::Outcome MirrorTransfer::Perform(const std::string& url, DownloadSink* sink,
                                                bool noBody) {
  CURL* curl = static_cast<CURL*>(internet_);
  CURLM* multi = static_cast<CURLM*>(multi_);
  TransferContext ctx;
  ctx.curl = curl;
  ctx.sink = sink;
  ctx.cancel = cancel_;
  ctx.http = scheme_ == kSchemeHttp;
  Outcome outcome;
  const int resolved = ResolveHost();
  if (resolved != CURLE_OK) {
    outcome.curlCode = resolved;
    outcome.sinkStopped = resolved == CURLE_ABORTED_BY_CALLBACK;
    return outcome;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_NOBODY, noBody ? 1L : 0L);

  // Driven here rather than by curl_easy_perform, whose progress calls come only once a second
  // while a connect hangs: the flag is looked at after every short poll.
  CURLcode code = CURLE_FAILED_INIT;
  if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
    bool done = false;
    while (!done) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      if (IsCancelled(ctx)) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (curl_multi_poll(multi, nullptr, 0, kCancelSliceMs, nullptr) != CURLM_OK) break;
    }
    curl_multi_remove_handle(multi, curl);
  }

  outcome.curlCode = code;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  long connects = 0;
  if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
    connectionCount_ += connects;
  }
  long requestSize = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestSize);
  outcome.requestSent = requestSize > 0;
  outcome.received = ctx.received;
  outcome.sinkStopped = ctx.sinkStopped || ctx.cancelled;
  outcome.bodyStarted = ctx.bodyStarted;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  return outcome;
}

bool MirrorTransfer::StoreTarget(const std::string& host, int port, const std::string& user,
                                 const std::string& password) {
  opened_ = false;
  if (internet_ == nullptr) return false;
  if (resolve_ != nullptr) {  // looked up for the previous target
    curl_easy_setopt(static_cast<CURL*>(internet_), CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(static_cast<curl_slist*>(resolve_));
    resolve_ = nullptr;
  }
  host_ = Cut(host);
  user_ = Cut(user);
  password_ = Cut(password);
  if (!IsPlainHost(host_) || port < 0 || port > 65535) {
    lastError_ = CURLE_URL_MALFORMAT;
    return false;
  }
  port_ = static_cast<uint16_t>(port);
  if (!user_.empty()) {
    CURL* curl = static_cast<CURL*>(internet_);
    curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
  }
  return true;
}

int MirrorTransfer::BodyResult(const Outcome& outcome) {
  return outcome.received > INT_MAX ? INT_MAX : static_cast<int>(outcome.received);
}

// ---- HttpTransfer -------------------------------------------------------------------------

HttpTransfer::HttpTransfer(bool tls) : MirrorTransfer(kSchemeHttp), tls_(tls) {
  if (internet_ == nullptr) return;
  CURL* curl = static_cast<CURL*>(internet_);
  // Certificates and host names are always checked; the trust store is the system's unless the
  // download.ca_file setting names a bundle.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caFile = config::SettingsTree::Instance().GetString("download.ca_file", "");
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  // Always a fresh copy from the server, never one from a cache on the way.
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  if (headers != nullptr) {
    curl_slist* more = curl_slist_append(headers, "Pragma: no-cache");
    if (more != nullptr) headers = more;
  }
  headers_ = headers;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // A TLS mirror never lets a redirect take the transfer off TLS.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
}

int HttpTransfer::Open(const std::string& host, int port, const std::string& user,
                       const std::string& password) {
  if (!StoreTarget(host, port, user, password)) return -1;
  if (!user_.empty()) {
    // Credentials go out only when the server asks for them, in the strongest way it offers.
    curl_easy_setopt(static_cast<CURL*>(internet_), CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  }
  // Nothing goes on the wire before the first request: the connection is made by the first
  // Download and then kept.
  opened_ = true;
  return 0;
}

int HttpTransfer::Download(const std::string& path, DownloadSink* sink, std::string* sentPath) {
  std::string escaped = path;
  EscapeUrlPath(escaped);
  if (escaped.empty() || escaped[0] != '/') escaped.insert(0, 1, '/');
  if (sentPath != nullptr) *sentPath = escaped;
  if (!opened_ || internet_ == nullptr) {
    lastError_ = CURLE_FAILED_INIT;
    return -1;
  }
  const std::string url =
      (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + escaped;
  const Outcome o = Perform(url, sink, false);
  if (o.sinkStopped) return BodyResult(o);
  if (o.status != 0 && o.status != 200) {
    lastError_ = static_cast<uint32_t>(o.status);
    return -4;
  }
  if (o.curlCode == CURLE_OK) {
    if (o.status == 200) return BodyResult(o);
    lastError_ = static_cast<uint32_t>(o.curlCode);
    return -3;
  }
  lastError_ = static_cast<uint32_t>(o.curlCode);
  if (o.status == 200) return -1;  // broke off while the body was read
  if (IsSetupFailure(static_cast<CURLcode>(o.curlCode))) return -1;
  return o.requestSent ? -3 : -2;
}

// ---- FtpTransfer --------------------------------------------------------------------------

FtpTransfer::FtpTransfer() : MirrorTransfer(kSchemeFtp) {
  if (internet_ == nullptr) return;
  CURL* curl = static_cast<CURL*>(internet_);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
  // Passive (no FTPPORT), binary ("TYPE I"), and the whole path in RETR without CWD steps.
  curl_easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 1L);
  curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
  curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
}

int FtpTransfer::Open(const std::string& host, int port, const std::string& user,
                      const std::string& password) {
  if (!StoreTarget(host, port, user, password)) return -1;
  // FTP connects and logs in at once, so that a wrong host or login fails here; the control
  // connection then stays open for the downloads.
  const Outcome o = Perform("ftp://" + host_ + ":" + std::to_string(port_) + "/", nullptr, true);
  if (o.curlCode != CURLE_OK) {
    lastError_ = static_cast<uint32_t>(o.curlCode);
    return -1;
  }
  opened_ = true;
  return 0;
}

int FtpTransfer::Download(const std::string& path, DownloadSink* sink, std::string* sentPath) {
  if (sentPath != nullptr) *sentPath = path;
  if (!opened_ || internet_ == nullptr) {
    lastError_ = CURLE_FAILED_INIT;
    return -1;
  }
  // A folder would be listed instead of opened: that is no file.
  if (path.empty() || path.back() == '/') {
    lastError_ = CURLE_REMOTE_FILE_NOT_FOUND;
    return -1;
  }
  // The URL path is relative to the login folder; an absolute path keeps its root as "%2F".
  std::string escaped = path;
  EscapeUrlPath(escaped);
  const std::string urlPath = escaped[0] == '/' ? "/%2F" + escaped.substr(1) : "/" + escaped;
  const Outcome o = Perform("ftp://" + host_ + ":" + std::to_string(port_) + urlPath, sink, false);
  if (o.sinkStopped || o.curlCode == CURLE_OK) return BodyResult(o);
  lastError_ = static_cast<uint32_t>(o.curlCode);
  return -1;
}

// ---- CreateTransfer -----------------------------------------------------------------------

namespace {

void ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

bool GetPart(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
  char* value = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &value, flags);
  if (rc != CURLUE_OK) {
    out.clear();
    return false;
  }
  out = value != nullptr ? value : "";
  curl_free(value);
  return true;
}

}  // namespace

std::unique_ptr<MirrorTransfer> CreateTransfer(const std::string& serverHost,
                                               const std::atomic<bool>* cancel) {
  return CreateTransfer(serverHost, DefaultUrlScheme(), cancel);
}

std::unique_ptr<MirrorTransfer> CreateTransfer(const std::string& serverHost,
                                               const std::string& defaultScheme,
                                               const std::atomic<bool>* cancel) {
  InitCurlOnce();
  std::string text = serverHost;
  ReplaceFirst(text, "'ftp'", "ftp://");
  ReplaceFirst(text, "'https'", "https://");
  ReplaceFirst(text, "'http'", "http://");
  if (text.find("://") == std::string::npos) text.insert(0, defaultScheme);

  CURLU* url = curl_url();
  if (url == nullptr) return nullptr;
  std::string scheme, host, port, user, password;
  const bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
                  GetPart(url, CURLUPART_SCHEME, 0, scheme) &&
                  GetPart(url, CURLUPART_HOST, 0, host) &&
                  GetPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
  if (ok) {
    GetPart(url, CURLUPART_USER, CURLU_URLDECODE, user);  // absent: anonymous
    GetPart(url, CURLUPART_PASSWORD, CURLU_URLDECODE, password);
  }
  curl_url_cleanup(url);
  if (!ok) return nullptr;

  std::unique_ptr<MirrorTransfer> transfer;
  if (scheme == "ftp") {
    transfer = std::make_unique<FtpTransfer>();
  } else if (scheme == "http") {
    transfer = std::make_unique<HttpTransfer>();
  } else if (scheme == "https") {
    transfer = std::make_unique<HttpTransfer>(true);
  } else {
    return nullptr;  // anything else: no transfer object
  }
  transfer->SetCancelFlag(cancel);
  const int portNumber = std::atoi(port.c_str());
  if (transfer->Open(Cut(host), portNumber, Cut(user), Cut(password)) != 0) return nullptr;
  return transfer;
}

// ---- EscapeUrlPath ------------------------------------------------------------------------

void EscapeUrlPath(std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto plain = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c == '!' || c == '*' || c == '-' || c == '.' || c == '/' || c == '_';
  };
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  text.swap(out);
}

}  // namespace patch

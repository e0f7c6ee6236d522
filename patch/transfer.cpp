#include "patch/transfer.h"

#include <curl/curl.h>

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

// Failures in making the request at all, before anything went on the wire.
bool IsSetupFailure(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_OUT_OF_MEMORY ||
         code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_BAD_FUNCTION_ARGUMENT ||
         code == CURLE_FAILED_INIT;
}

using platform::Status;
using platform::StatusKind;

}  // namespace

int DownloadCode(const FetchResult& result) {
  if (result.status.ok() || result.status.kind() == StatusKind::Cancelled) {
    return result.received > INT_MAX ? INT_MAX : static_cast<int>(result.received);
  }
  switch (result.failedStep) {
    case FetchResult::Step::Connect: return -2;
    case FetchResult::Step::Reply: return -3;
    case FetchResult::Step::Status: return -4;
    default: return -1;
  }
}

uint32_t LastErrorOf(const FetchResult& result) {
  if (result.failedStep == FetchResult::Step::Status)
    return static_cast<uint32_t>(result.replyCode);
  if (!result.status.ok() && result.status.kind() != StatusKind::Cancelled)
    return static_cast<uint32_t>(result.curlCode);
  return 0;
}

int MirrorTransfer::Download(const std::string& path, DownloadSink* sink, std::string* sentPath) {
  const FetchResult result = Fetch(path, sink, sentPath);
  // A transfer that did not fail keeps the number of the last one that did.
  if (result.failedStep == FetchResult::Step::Status ||
      (!result.status.ok() && result.status.kind() != StatusKind::Cancelled))
    lastError_ = LastErrorOf(result);
  return DownloadCode(result);
}

std::string MirrorTransfer::Peer() const { return host_ + ":" + std::to_string(port_); }

FetchResult MirrorTransfer::NotMade(int curlCode) const {
  FetchResult r;
  r.status = Status::Failure(StatusKind::Internal, platform::ErrnoError(0), Peer(), "request");
  r.failedStep = FetchResult::Step::Request;
  r.curlCode = curlCode;
  return r;
}

FetchResult MirrorTransfer::Ended(const Outcome& o) const {
  FetchResult r;
  r.received = o.received;
  r.replyCode = o.status;
  r.curlCode = o.curlCode;
  if (o.cancelled) {
    r.status =
        Status::Failure(StatusKind::Cancelled, platform::ErrnoError(ECANCELED), Peer(), "transfer");
  }
  return r;
}

FetchResult MirrorTransfer::Failed(const Outcome& o, FetchResult::Step step) const {
  FetchResult r;
  r.failedStep = step;
  r.received = o.received;
  r.replyCode = o.status;
  r.curlCode = o.curlCode;
  if (!o.lookup.ok()) {
    r.status = o.lookup;
    return r;
  }
  const auto code = static_cast<CURLcode>(o.curlCode);
  StatusKind kind = StatusKind::Network;
  const char* context = "transfer";
  switch (step) {
    case FetchResult::Step::Request:
      kind = StatusKind::Internal;
      context = "request";
      break;
    case FetchResult::Step::Connect: context = "connect"; break;
    case FetchResult::Step::Reply:
      kind = StatusKind::BadData;
      context = "reply";
      break;
    case FetchResult::Step::Status:
      kind = o.status == 404 || o.status == 410 ? StatusKind::NotFound : StatusKind::Refused;
      context = "status";
      break;
    case FetchResult::Step::Body: context = "body"; break;
    case FetchResult::Step::None: break;
  }
  if (code == CURLE_OPERATION_TIMEDOUT) kind = StatusKind::TimedOut;
  if (code == CURLE_REMOTE_FILE_NOT_FOUND) kind = StatusKind::NotFound;
  r.status = Status::Failure(kind, platform::ErrnoError(o.osErrno), Peer(), context);
  return r;
}

// ---- MirrorTransfer --------------------------------------------------------------------

MirrorTransfer::MirrorTransfer(platform::Env& env, int scheme) : env_(env), scheme_(scheme) {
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

Status MirrorTransfer::ResolveHost() {
  if (resolve_ != nullptr || platform::IsAddressLiteral(host_)) return Status::Ok();
  std::vector<std::string> addresses;
  Status found = LookUpHost(env_, host_, platform::AnyAddressFamily(), addresses,
                            WaitLimit::After(cancel_, int{kConnectTimeoutS} * 1000));
  if (!found.ok()) return found;
  std::string entry = host_ + ":" + std::to_string(port_) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) entry += ',';
    const bool v6 = addresses[i].find(':') != std::string::npos;
    entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
  }
  curl_slist* list = curl_slist_append(nullptr, entry.c_str());
  if (list == nullptr) {
    return Status::Failure(StatusKind::Internal, platform::ErrnoError(ENOMEM), Peer(), "request");
  }
  resolve_ = list;
  curl_easy_setopt(static_cast<CURL*>(internet_), CURLOPT_RESOLVE, list);
  return Status::Ok();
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
  Status resolved = ResolveHost();
  if (!resolved.ok()) {
    outcome.cancelled = resolved.kind() == StatusKind::Cancelled;
    outcome.curlCode = outcome.cancelled                         ? CURLE_ABORTED_BY_CALLBACK
                       : resolved.kind() == StatusKind::Internal ? CURLE_OUT_OF_MEMORY
                                                                 : CURLE_COULDNT_RESOLVE_HOST;
    outcome.lookup = std::move(resolved);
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
  long osErrno = 0;
  if (code != CURLE_OK && curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK) {
    outcome.osErrno = static_cast<int>(osErrno);
  }
  long connects = 0;
  if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
    connectionCount_ += connects;
  }
  long requestSize = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestSize);
  outcome.requestSent = requestSize > 0;
  outcome.received = ctx.received;
  outcome.sinkStopped = ctx.sinkStopped;
  outcome.cancelled = ctx.cancelled;
  outcome.bodyStarted = ctx.bodyStarted;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  return outcome;
}

Status MirrorTransfer::StoreTarget(const std::string& host, int port, const std::string& user,
                                   const std::string& password) {
  opened_ = false;
  if (internet_ == nullptr) {
    return Status::Failure(StatusKind::Internal, platform::ErrnoError(0), Cut(host), "open");
  }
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
    return Status::Failure(StatusKind::BadData, platform::ErrnoError(EINVAL),
                           host_ + ":" + std::to_string(port), "open");
  }
  port_ = static_cast<uint16_t>(port);
  if (!user_.empty()) {
    CURL* curl = static_cast<CURL*>(internet_);
    curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
  }
  return Status::Ok();
}

// ---- HttpTransfer -------------------------------------------------------------------------

HttpTransfer::HttpTransfer(platform::Env& env, bool tls)
    : MirrorTransfer(env, kSchemeHttp), tls_(tls) {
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

Status HttpTransfer::Open(const std::string& host, int port, const std::string& user,
                          const std::string& password) {
  if (Status s = StoreTarget(host, port, user, password); !s.ok()) return s;
  if (!user_.empty()) {
    // Credentials go out only when the server asks for them, in the strongest way it offers.
    curl_easy_setopt(static_cast<CURL*>(internet_), CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  }
  // Nothing goes on the wire before the first request: the connection is made by the first
  // Fetch and then kept.
  opened_ = true;
  return Status::Ok();
}

FetchResult HttpTransfer::Fetch(const std::string& path, DownloadSink* sink,
                                std::string* sentPath) {
  std::string escaped = path;
  EscapeUrlPath(escaped);
  if (escaped.empty() || escaped[0] != '/') escaped.insert(0, 1, '/');
  if (sentPath != nullptr) *sentPath = escaped;
  if (!opened_ || internet_ == nullptr) return NotMade(CURLE_FAILED_INIT);
  const std::string url =
      (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + escaped;
  const Outcome o = Perform(url, sink, false);
  using Step = FetchResult::Step;
  if (o.sinkStopped || o.cancelled) return Ended(o);
  if (o.status != 0 && o.status != 200) return Failed(o, Step::Status);
  if (o.curlCode == CURLE_OK) return o.status == 200 ? Ended(o) : Failed(o, Step::Reply);
  if (o.status == 200) return Failed(o, Step::Body);  // broke off while the body was read
  if (IsSetupFailure(static_cast<CURLcode>(o.curlCode))) return Failed(o, Step::Request);
  return Failed(o, o.requestSent ? Step::Reply : Step::Connect);
}

// ---- FtpTransfer --------------------------------------------------------------------------

FtpTransfer::FtpTransfer(platform::Env& env) : MirrorTransfer(env, kSchemeFtp) {
  if (internet_ == nullptr) return;
  CURL* curl = static_cast<CURL*>(internet_);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
  // Passive (no FTPPORT), binary ("TYPE I"), and the whole path in RETR without CWD steps.
  curl_easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 1L);
  curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
  curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
}

Status FtpTransfer::Open(const std::string& host, int port, const std::string& user,
                         const std::string& password) {
  if (Status s = StoreTarget(host, port, user, password); !s.ok()) return s;
  // FTP connects and logs in at once, so that a wrong host or login fails here; the control
  // connection then stays open for the downloads.
  const Outcome o = Perform("ftp://" + host_ + ":" + std::to_string(port_) + "/", nullptr, true);
  if (o.curlCode != CURLE_OK) {
    lastError_ = static_cast<uint32_t>(o.curlCode);
    if (o.cancelled) {
      return Status::Failure(StatusKind::Cancelled, platform::ErrnoError(ECANCELED), Peer(),
                             "open");
    }
    return Failed(o, FetchResult::Step::Connect).status;
  }
  opened_ = true;
  return Status::Ok();
}

FetchResult FtpTransfer::Fetch(const std::string& path, DownloadSink* sink, std::string* sentPath) {
  if (sentPath != nullptr) *sentPath = path;
  if (!opened_ || internet_ == nullptr) return NotMade(CURLE_FAILED_INIT);
  using Step = FetchResult::Step;
  // A folder would be listed instead of opened: that is no file.
  if (path.empty() || path.back() == '/') {
    Outcome none;
    none.curlCode = CURLE_REMOTE_FILE_NOT_FOUND;
    return Failed(none, Step::Request);
  }
  // The URL path is relative to the login folder; an absolute path keeps its root as "%2F".
  std::string escaped = path;
  EscapeUrlPath(escaped);
  const std::string urlPath = escaped[0] == '/' ? "/%2F" + escaped.substr(1) : "/" + escaped;
  const Outcome o = Perform("ftp://" + host_ + ":" + std::to_string(port_) + urlPath, sink, false);
  if (o.sinkStopped || o.cancelled || o.curlCode == CURLE_OK) return Ended(o);
  return Failed(o, o.bodyStarted ? Step::Body : Step::Request);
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

std::unique_ptr<MirrorTransfer> CreateTransfer(platform::Env& env, const std::string& serverHost,
                                               const std::atomic<bool>* cancel) {
  return CreateTransfer(env, serverHost, DefaultUrlScheme(), cancel);
}

std::unique_ptr<MirrorTransfer> CreateTransfer(platform::Env& env, const std::string& serverHost,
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
    transfer = std::make_unique<FtpTransfer>(env);
  } else if (scheme == "http") {
    transfer = std::make_unique<HttpTransfer>(env);
  } else if (scheme == "https") {
    transfer = std::make_unique<HttpTransfer>(env, true);
  } else {
    return nullptr;  // anything else: no transfer object
  }
  transfer->SetCancelFlag(cancel);
  const int portNumber = std::atoi(port.c_str());
  if (!transfer->Open(Cut(host), portNumber, Cut(user), Cut(password)).ok()) return nullptr;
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

// The libcurl engine of the mirror transfer (Linux).
#include <curl/curl.h>

#include "patch/transfer.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "config/settings_tree.h"
#include "patch/connection.h"
#include "patch/transfer_engine.h"

namespace patch {

namespace {

using namespace transfer_engine;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// ---- MirrorTransfer --------------------------------------------------------------------

struct MirrorTransfer::Engine {
  CURL* curl = nullptr;           // the easy handle, kept alive across requests
  CURLM* multi = nullptr;         // the multi handle that drives it; keeps its connections
  curl_slist* resolve = nullptr;  // the looked-up addresses
  curl_slist* headers = nullptr;  // the fixed request headers
};

MirrorTransfer::MirrorTransfer(platform::Env& env, int scheme)
    : env_(env), engine_(std::make_unique<Engine>()), scheme_(scheme) {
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
  engine_->multi = multi;
  engine_->curl = curl;
}

MirrorTransfer::~MirrorTransfer() {
  if (engine_->curl != nullptr) curl_easy_cleanup(engine_->curl);
  if (engine_->multi != nullptr) curl_multi_cleanup(engine_->multi);
  if (engine_->headers != nullptr) curl_slist_free_all(engine_->headers);
  if (engine_->resolve != nullptr) curl_slist_free_all(engine_->resolve);
}

Status MirrorTransfer::ResolveHost() {
  if (engine_->resolve != nullptr || platform::IsAddressLiteral(host_)) return Status::Ok();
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
  engine_->resolve = list;
  curl_easy_setopt(engine_->curl, CURLOPT_RESOLVE, list);
  return Status::Ok();
}

MirrorTransfer::Outcome MirrorTransfer::Perform(const std::string& url, DownloadSink* sink,
                                                bool noBody) {
  CURL* curl = engine_->curl;
  CURLM* multi = engine_->multi;
  TransferContext ctx;
  ctx.curl = curl;
  ctx.sink = sink;
  ctx.cancel = cancel_;
  ctx.http = scheme_ == kSchemeHttp;
  Outcome outcome;
  Status resolved = ResolveHost();
  if (!resolved.ok()) {
    outcome.cancelled = resolved.kind() == StatusKind::Cancelled;
    outcome.engineCode = outcome.cancelled                         ? CURLE_ABORTED_BY_CALLBACK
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

  outcome.engineCode = code;
  outcome.timedOut = code == CURLE_OPERATION_TIMEDOUT;
  outcome.fileMissing = code == CURLE_REMOTE_FILE_NOT_FOUND;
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
  if (engine_->curl == nullptr) {
    return Status::Failure(StatusKind::Internal, platform::ErrnoError(0), host.substr(0, kMaxText),
                           "open");
  }
  if (engine_->resolve != nullptr) {  // looked up for the previous target
    curl_easy_setopt(engine_->curl, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(engine_->resolve);
    engine_->resolve = nullptr;
  }
  if (Status s = CheckTarget(host, port, user, password, CURLE_URL_MALFORMAT); !s.ok()) return s;
  if (!user_.empty()) {
    CURL* curl = engine_->curl;
    curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
  }
  return Status::Ok();
}

// ---- HttpTransfer -------------------------------------------------------------------------

HttpTransfer::HttpTransfer(platform::Env& env, bool tls)
    : MirrorTransfer(env, kSchemeHttp), tls_(tls) {
  if (engine_->curl == nullptr) return;
  CURL* curl = engine_->curl;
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
  engine_->headers = headers;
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
    curl_easy_setopt(engine_->curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  }
  // Nothing goes on the wire before the first request: the connection is made by the first
  // Fetch and then kept.
  opened_ = true;
  return Status::Ok();
}

FetchResult HttpTransfer::Fetch(const std::string& path, DownloadSink* sink,
                                std::string* sentPath) {
  const std::string escaped = HttpWirePath(path);
  if (sentPath != nullptr) *sentPath = escaped;
  if (!opened_ || engine_->curl == nullptr) return NotMade(CURLE_FAILED_INIT);
  const std::string url =
      (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + escaped;
  const Outcome o = Perform(url, sink, false);
  using Step = FetchResult::Step;
  if (o.sinkStopped || o.cancelled) return Ended(o);
  if (o.status != 0 && o.status != 200) return Failed(o, Step::Status);
  if (o.engineCode == CURLE_OK) return o.status == 200 ? Ended(o) : Failed(o, Step::Reply);
  if (o.status == 200) return Failed(o, Step::Body);  // broke off while the body was read
  if (IsSetupFailure(static_cast<CURLcode>(o.engineCode))) return Failed(o, Step::Request);
  return Failed(o, o.requestSent ? Step::Reply : Step::Connect);
}

// ---- FtpTransfer --------------------------------------------------------------------------

FtpTransfer::FtpTransfer(platform::Env& env) : MirrorTransfer(env, kSchemeFtp) {
  if (engine_->curl == nullptr) return;
  CURL* curl = engine_->curl;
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
  if (o.engineCode != CURLE_OK) return LoginFailed(o);
  opened_ = true;
  return Status::Ok();
}

FetchResult FtpTransfer::Fetch(const std::string& path, DownloadSink* sink, std::string* sentPath) {
  if (sentPath != nullptr) *sentPath = path;
  if (!opened_ || engine_->curl == nullptr) return NotMade(CURLE_FAILED_INIT);
  using Step = FetchResult::Step;
  // A folder would be listed instead of opened: that is no file.
  if (path.empty() || path.back() == '/') return FolderIsNoFile(CURLE_REMOTE_FILE_NOT_FOUND);
  // The URL path is relative to the login folder; an absolute path keeps its root as "%2F".
  std::string escaped = path;
  EscapeUrlPath(escaped);
  const std::string urlPath = escaped[0] == '/' ? "/%2F" + escaped.substr(1) : "/" + escaped;
  const Outcome o = Perform("ftp://" + host_ + ":" + std::to_string(port_) + urlPath, sink, false);
  if (o.sinkStopped || o.cancelled || o.engineCode == CURLE_OK) return Ended(o);
  return Failed(o, o.bodyStarted ? Step::Body : Step::Request);
}

}  // namespace patch

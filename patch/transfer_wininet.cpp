// The WinINet engine of the mirror transfer (Windows), on platform::InternetSession.
#include <cerrno>

#include "patch/connection.h"
#include "patch/transfer.h"
#include "patch/transfer_engine.h"
#include "platform/internet_session.h"

namespace patch {

using namespace transfer_engine;
using platform::InternetReply;
using platform::Status;
using platform::StatusKind;

// Engine holds the per-object WinINet state. StoreTarget replaces the session and clears lookedUp
// for each new target. Perform records failedStep, and the Open and Fetch methods then switch on
// it to classify the failure.
struct MirrorTransfer::Engine {
  std::unique_ptr<platform::InternetSession> session;
  bool lookedUp = false;  // the host's name was looked up (once per object)
  InternetReply::Step failedStep = InternetReply::Step::None;  // of the last Perform
};

MirrorTransfer::MirrorTransfer(platform::Env& env, int scheme)
    : env_(env), engine_(std::make_unique<Engine>()), scheme_(scheme) {}

MirrorTransfer::~MirrorTransfer() = default;

// Looks the host up at most once per target and skips address literals, so an unresolvable name
// fails before any session call. The wait is capped at the connect timeout (30 s gives 30000 ms)
// and ends early when cancel_ is raised. On failure lookedUp stays false, so the next Perform
// tries the lookup again.
Status MirrorTransfer::ResolveHost() {
  if (engine_->lookedUp || platform::IsAddressLiteral(host_)) return Status::Ok();
  std::vector<std::string> addresses;
  Status found = LookUpHost(env_, host_, platform::AnyAddressFamily(), addresses,
                            WaitLimit::After(cancel_, int{kConnectTimeoutS} * 1000));
  if (!found.ok()) return found;
  engine_->lookedUp = true;
  return Status::Ok();
}

MirrorTransfer::Outcome MirrorTransfer::Perform(const std::string& target, DownloadSink* sink,
                                                bool noBody) {
  Outcome outcome;
  // Cleared first so that both the early return and the reply report this call's step, not one
  // left from an earlier Perform.
  engine_->failedStep = InternetReply::Step::None;
  Status resolved = ResolveHost();
  if (!resolved.ok()) {
    // A failed lookup becomes an engine code: cancelled, internal error, or otherwise name not
    // resolved. failedStep is set to Connect so that the callers treat it as a connection failure.
    outcome.cancelled = resolved.kind() == StatusKind::Cancelled;
    outcome.engineCode = outcome.cancelled ? platform::kInternetCancelled
                         : resolved.kind() == StatusKind::Internal
                             ? platform::kInternetInternalError
                             : platform::kInternetNameNotResolved;
    outcome.lookup = std::move(resolved);
    engine_->failedStep = InternetReply::Step::Connect;
    return outcome;
  }
  bool cancelled = false;
  // The session polls this. It latches cancelled once either the shared flag or the sink asks to
  // stop, and the latched value is merged into outcome.cancelled below.
  auto stop = [&] {
    if ((cancel_ != nullptr && cancel_->load()) || (sink != nullptr && sink->IsCancelled()))
      cancelled = true;
    return cancelled;
  };
  InternetReply reply;
  // With noBody only the session's Open runs, which is how the FTP login connects. Otherwise a GET
  // streams the body through pieces.
  if (noBody) {
    reply = engine_->session->Open(stop);
  } else {
    // Always a fresh copy from the server, never one from a cache on the way.
    static const std::string kHeaders = "Cache-Control: no-cache\r\nPragma: no-cache\r\n";
    // With no sink every piece is accepted and dropped. A sink's false return stops the transfer,
    // and that shows up as reply.stopped.
    auto pieces = [&](const void* data, int size) {
      return sink == nullptr || sink->Write(data, size);
    };
    // The no-cache headers go only with the HTTP scheme. kMaxRefusedBody caps how much of a
    // refused answer's body is drained.
    reply = engine_->session->Get(target, scheme_ == kSchemeHttp ? kHeaders : std::string(),
                                  kMaxRefusedBody, pieces, stop);
  }
  // Accumulates across calls, so connectionCount_ counts every connection this object has made.
  connectionCount_ += reply.connects;
  engine_->failedStep = reply.failedStep;
  outcome.engineCode = reply.error;
  outcome.status = reply.status;
  outcome.received = reply.received;
  outcome.sinkStopped = reply.stopped;
  outcome.cancelled = reply.cancelled || cancelled;
  // True once any byte arrived, or when the failure happened in the Body step even with zero bytes
  // received.
  outcome.bodyStarted = reply.received > 0 || reply.failedStep == InternetReply::Step::Body;
  // True for the None, Reply and Body steps, meaning the request reached the server.
  outcome.requestSent = reply.failedStep != InternetReply::Step::Connect &&
                        reply.failedStep != InternetReply::Step::Request;
  outcome.timedOut = reply.error == platform::kInternetTimeout;
  // An FTP server's permanent refusal (5xx) of the file: it is not there for us.
  outcome.fileMissing = scheme_ == kSchemeFtp && reply.error == platform::kInternetExtendedError &&
                        reply.status / 100 == 5;
  // The system's number goes with failures of the connection; an answer's failure has none.
  if (reply.failedStep == InternetReply::Step::Connect ||
      reply.failedStep == InternetReply::Step::Body) {
    outcome.osErrno = static_cast<int>(reply.error);
  }
  return outcome;
}

// Drops the old session and the opened and lookedUp marks before checking, so a rejected target
// leaves no session and Fetch answers NotMade. The service is FTP for the FTP scheme, HTTPS only
// for an HttpTransfer with TLS, and HTTP otherwise.
Status MirrorTransfer::StoreTarget(const std::string& host, int port, const std::string& user,
                                   const std::string& password) {
  opened_ = false;
  engine_->session.reset();
  engine_->lookedUp = false;
  if (Status s = CheckTarget(host, port, user, password, platform::kInternetInvalidUrl); !s.ok())
    return s;
  platform::InternetTarget target;
  const auto* http = dynamic_cast<const HttpTransfer*>(this);
  target.service = scheme_ == kSchemeFtp              ? platform::InternetTarget::Service::Ftp
                   : http != nullptr && http->IsTls() ? platform::InternetTarget::Service::Https
                                                      : platform::InternetTarget::Service::Http;
  target.host = host_;
  target.port = port_;
  target.user = user_;
  target.password = password_;
  target.userAgent = kUserAgent;
  // Seconds become milliseconds: 30 s connect gives 30000, and 60 s stall gives 60000.
  target.connectTimeoutMs = static_cast<int>(kConnectTimeoutS * 1000);
  target.stallTimeoutMs = static_cast<int>(kStallSeconds * 1000);
  engine_->session = std::make_unique<platform::InternetSession>(std::move(target));
  return Status::Ok();
}

// ---- HttpTransfer -------------------------------------------------------------------------

HttpTransfer::HttpTransfer(platform::Env& env, bool tls)
    : MirrorTransfer(env, kSchemeHttp), tls_(tls) {}

Status HttpTransfer::Open(const std::string& host, int port, const std::string& user,
                          const std::string& password) {
  if (Status s = StoreTarget(host, port, user, password); !s.ok()) return s;
  // Only the handles: the connection is made by the first Fetch and then kept.
  const InternetReply reply = engine_->session->Open(nullptr);
  // Any failed step here is reported as Internal, and the engine's error number is kept in
  // lastError_.
  if (reply.failedStep != InternetReply::Step::None) {
    lastError_ = reply.error;
    return Status::Failure(StatusKind::Internal,
                           platform::ErrnoError(static_cast<int>(reply.error)), Peer(), "open");
  }
  opened_ = true;
  return Status::Ok();
}

FetchResult HttpTransfer::Fetch(const std::string& path, DownloadSink* sink,
                                std::string* sentPath) {
  // Escaped and made absolute before the opened check, so sentPath shows what would be sent even
  // when the fetch is refused. For example, "a.pak" goes out as "/a.pak".
  const std::string escaped = HttpWirePath(path);
  if (sentPath != nullptr) *sentPath = escaped;
  if (!opened_ || engine_->session == nullptr) return NotMade(platform::kInternetInternalError);
  const Outcome o = Perform(escaped, sink, false);
  using Step = FetchResult::Step;
  // A stopped sink or a cancellation ends the fetch rather than failing it, whatever status came
  // back.
  if (o.sinkStopped || o.cancelled) return Ended(o);
  // A status of 0 means no answer was read, so the failed step decides instead. Any other status,
  // such as 404, is a Status failure.
  if (o.status != 0 && o.status != 200) return Failed(o, Step::Status);
  switch (engine_->failedStep) {
    // No failed step but no 200 either, which means status 0, is reported as a Reply failure.
    case InternetReply::Step::None: return o.status == 200 ? Ended(o) : Failed(o, Step::Reply);
    case InternetReply::Step::Request: return Failed(o, Step::Request);
    case InternetReply::Step::Connect: return Failed(o, Step::Connect);
    case InternetReply::Step::Reply: return Failed(o, Step::Reply);
    case InternetReply::Step::Body: return Failed(o, Step::Body);
  }
  // Reached only when failedStep holds a value outside the listed cases.
  return Failed(o, Step::Reply);
}

// ---- FtpTransfer --------------------------------------------------------------------------

FtpTransfer::FtpTransfer(platform::Env& env) : MirrorTransfer(env, kSchemeFtp) {}

Status FtpTransfer::Open(const std::string& host, int port, const std::string& user,
                         const std::string& password) {
  if (Status s = StoreTarget(host, port, user, password); !s.ok()) return s;
  // FTP connects and logs in at once (passive; anonymous without a user name), so that a wrong
  // host or login fails here; the control connection then stays open for the downloads.
  const Outcome o = Perform(std::string(), nullptr, true);
  // A cancellation or any failed step during the login makes Open fail, and the object stays
  // unopened.
  if (o.cancelled || engine_->failedStep != InternetReply::Step::None) return LoginFailed(o);
  opened_ = true;
  return Status::Ok();
}

FetchResult FtpTransfer::Fetch(const std::string& path, DownloadSink* sink, std::string* sentPath) {
  if (sentPath != nullptr) *sentPath = path;
  if (!opened_ || engine_->session == nullptr) return NotMade(platform::kInternetInternalError);
  using Step = FetchResult::Step;
  // A folder would be listed instead of opened: that is no file.
  if (path.empty() || path.back() == '/') return FolderIsNoFile(platform::kInternetExtendedError);
  // Binary retrieval of the path as given (absolute, or relative to the login folder).
  const Outcome o = Perform(path, sink, false);
  // Success, cancellation and a stopped sink all end the fetch. Any other failure is Body once
  // data arrived, else Request, and a connection failure is reported as Request too.
  if (o.sinkStopped || o.cancelled || engine_->failedStep == InternetReply::Step::None)
    return Ended(o);
  return Failed(o, o.bodyStarted ? Step::Body : Step::Request);
}

}  // namespace patch

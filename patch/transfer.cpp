// The part of the mirror transfer that is the same for every engine: the answers, the target's
// checks and the server host texts.
#include "patch/transfer.h"

#include <cerrno>
#include <climits>
#include <string_view>

#include "patch/url_scheme.h"
#include "platform/ascii_text.h"

namespace patch {

namespace {

using platform::Status;
using platform::StatusKind;

// Keeps at most the first kMaxText (255) bytes; a 300-byte host keeps bytes 0..254, a shorter text
// is returned whole.
std::string Cut(const std::string& text) {
  return text.size() > MirrorTransfer::kMaxText ? text.substr(0, MirrorTransfer::kMaxText) : text;
}

// A host text that would change the meaning of the URL built around it is refused.
bool IsPlainHost(const std::string& host) {
  if (host.empty()) return false;
  // Space, control bytes, 127 and the URL's own separators are refused; bytes above 127 pass, so
  // "mirror1" is plain and "a b" or "u@h" is not.
  for (unsigned char c : host) {
    if (c <= 32 || c == 127 || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
      return false;
  }
  return true;
}

}  // namespace

// The byte count is reported for ok and Cancelled alike, saturated, so 3 GiB received reads as
// INT_MAX. A failure at Request, Body or None falls to -1.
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
  // The Status step is tested first, so a 404 answer yields 404 rather than the engine's code.
  if (result.failedStep == FetchResult::Step::Status)
    return static_cast<uint32_t>(result.replyCode);
  if (!result.status.ok() && result.status.kind() != StatusKind::Cancelled)
    return static_cast<uint32_t>(result.engineCode);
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

// The subject of every Status this class builds.
std::string MirrorTransfer::Peer() const { return host_ + ":" + std::to_string(port_); }

FetchResult MirrorTransfer::NotMade(long engineCode) const {
  FetchResult r;
  // Errno 0, because no socket call was made; the Request step makes DownloadCode answer -1.
  r.status = Status::Failure(StatusKind::Internal, platform::ErrnoError(0), Peer(), "request");
  r.failedStep = FetchResult::Step::Request;
  r.engineCode = engineCode;
  return r;
}

// failedStep stays None, and a stop by the sink keeps the default status; only a cancel turns into
// a Cancelled failure carrying ECANCELED.
FetchResult MirrorTransfer::Ended(const Outcome& o) const {
  FetchResult r;
  r.received = o.received;
  r.replyCode = o.status;
  r.engineCode = o.engineCode;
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
  r.engineCode = o.engineCode;
  // A failed name lookup passes on its own status and kind (Cancelled, Internal, ...) instead of
  // one derived from the step.
  if (!o.lookup.ok()) {
    r.status = o.lookup;
    return r;
  }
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
      // An HTTP 404 or 410 becomes NotFound; any other status, such as 403, becomes Refused.
      kind = o.status == 404 || o.status == 410 ? StatusKind::NotFound : StatusKind::Refused;
      context = "status";
      break;
    case FetchResult::Step::Body: context = "body"; break;
    // The kind stays Network and the context stays "transfer".
    case FetchResult::Step::None: break;
  }
  // Both overrides follow the step; fileMissing comes last, so it wins over timedOut.
  if (o.timedOut) kind = StatusKind::TimedOut;
  if (o.fileMissing) kind = StatusKind::NotFound;
  r.status = Status::Failure(kind, platform::ErrnoError(o.osErrno), Peer(), context);
  return r;
}

// With no transfer made, osErrno stays 0 and the result is NotFound at the Request step, which
// DownloadCode reports as -1.
FetchResult MirrorTransfer::FolderIsNoFile(long engineCode) const {
  Outcome none;
  none.engineCode = engineCode;
  none.fileMissing = true;
  return Failed(none, FetchResult::Step::Request);
}

Status MirrorTransfer::LoginFailed(const Outcome& o) {
  // Set before the cancel check, so a cancelled login also leaves the engine's code as the last
  // error.
  lastError_ = static_cast<uint32_t>(o.engineCode);
  if (o.cancelled) {
    return Status::Failure(StatusKind::Cancelled, platform::ErrnoError(ECANCELED), Peer(), "open");
  }
  return Failed(o, FetchResult::Step::Connect).status;
}

Status MirrorTransfer::CheckTarget(const std::string& host, int port, const std::string& user,
                                   const std::string& password, uint32_t badTargetCode) {
  // The cut texts are stored before the checks, so a refused target still leaves host_, user_ and
  // password_ replaced while port_ keeps its old value.
  host_ = Cut(host);
  user_ = Cut(user);
  password_ = Cut(password);
  if (!IsPlainHost(host_) || port < 0 || port > 65535) {
    lastError_ = badTargetCode;
    return Status::Failure(StatusKind::BadData, platform::ErrnoError(EINVAL),
                           host_ + ":" + std::to_string(port), "open");
  }
  port_ = static_cast<uint16_t>(port);
  return Status::Ok();
}

// ---- CreateTransfer -----------------------------------------------------------------------

namespace {

// Only the first occurrence is replaced, wherever it stands in the text.
void ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must exist, so "a%3Ab" becomes "a:b" while "%4" at the end or "%zz" is
    // copied as is.
    if (text[i] == '%' && i + 2 < text.size() && platform::HexDigitValue(text[i + 1]) >= 0 &&
        platform::HexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(platform::HexDigitValue(text[i + 1]) * 16 +
                                      platform::HexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Characters are appended to out.scheme, so `out` must start empty; on failure it may be left
// partly filled.
bool ParseServerUrl(const std::string& text, ServerUrl& out) {
  const size_t mark = text.find("://");
  if (mark == std::string::npos || mark == 0) return false;
  for (size_t i = 0; i < mark; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; digits, '+', '-' and '.' are allowed only after it.
    if (!letter && !(i > 0 && other)) return false;
    out.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  const size_t begin = mark + 3;
  // The authority runs up to the first '/', '?' or '#'; pathAt marks that spot, or the text's end.
  size_t end = text.find_first_of("/?#", begin);
  if (end == std::string::npos) end = text.size();
  out.pathAt = end;
  std::string_view authority(text.data() + begin, end - begin);

  // rfind takes the last '@', and find takes the first ':' of the login, so "u:p@s:s@host" gives
  // user "u" and password "p@s:s".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view login = authority.substr(0, at);
    const size_t colon = login.find(':');
    out.user = PercentDecode(login.substr(0, colon));
    if (colon != std::string_view::npos) out.password = PercentDecode(login.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }

  std::string_view port;
  // Only ":port" may follow the closing bracket; "[::1]x" fails.
  if (!authority.empty() && authority.front() == '[') {  // an IPv6 literal keeps its brackets
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(authority.substr(0, close + 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // rfind takes the last colon, so an unbracketed "::1" leaves host ":" and is refused by the
    // character check below.
    const size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return false;
  // A name or IPv4 address has none of these; an IPv6 literal's brackets were checked above.
  if (out.host.front() != '[' &&
      out.host.find_first_of(" \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()%") != std::string::npos)
    return false;

  // This branch also covers "host:" with nothing after the colon. An unknown scheme keeps whatever
  // out.port already held.
  if (port.empty()) {
    if (out.scheme == "http") out.port = 80;
    if (out.scheme == "https") out.port = 443;
    if (out.scheme == "ftp") out.port = 21;
    return true;
  }
  // Five digits at most keeps `value` at or below 99999, so it cannot overflow before the range
  // test; port 0 is accepted.
  if (port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  out.port = value;
  return true;
}


std::unique_ptr<MirrorTransfer> CreateTransfer(platform::Env& env, const std::string& serverHost,
                                               const std::atomic<bool>* cancel) {
  return CreateTransfer(env, serverHost, DefaultUrlScheme(), cancel);
}

std::unique_ptr<MirrorTransfer> CreateTransfer(platform::Env& env, const std::string& serverHost,
                                               const std::string& defaultScheme,
                                               const std::atomic<bool>* cancel) {
  std::string text = serverHost;
  // Each marker is replaced once; "'http'" cannot match inside "'https'" because the quote follows
  // "http" directly.
  ReplaceFirst(text, "'ftp'", "ftp://");
  ReplaceFirst(text, "'https'", "https://");
  ReplaceFirst(text, "'http'", "http://");
  if (text.find("://") == std::string::npos) text.insert(0, defaultScheme);

  ServerUrl url;
  // The path part (pathAt) is not used here; only scheme, host, port and login reach the transfer.
  if (!ParseServerUrl(text, url)) return nullptr;
  std::unique_ptr<MirrorTransfer> transfer;
  if (url.scheme == "ftp") {
    transfer = std::make_unique<FtpTransfer>(env);
  } else if (url.scheme == "http") {
    transfer = std::make_unique<HttpTransfer>(env);
  } else if (url.scheme == "https") {
    transfer = std::make_unique<HttpTransfer>(env, true);
  } else {
    return nullptr;  // anything else: no transfer object
  }
  // Set before Open, so a cancel can stop the FTP login that Open performs.
  transfer->SetCancelFlag(cancel);
  // The parsed host and login may exceed kMaxText and are cut here.
  if (!transfer->Open(Cut(url.host), url.port, Cut(url.user), Cut(url.password)).ok())
    return nullptr;
  return transfer;
}

// ---- EscapeUrlPath ------------------------------------------------------------------------

void EscapeUrlPath(std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Only these bytes stay; a space becomes "%20", '~' becomes "%7E" and the byte 0xE9 becomes
  // "%E9".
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
      // For an unsigned char, c >> 4 and c & 15 both lie in 0..15, inside kHex.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // The escaped text replaces the caller's string in place.
  text.swap(out);
}

}  // namespace patch

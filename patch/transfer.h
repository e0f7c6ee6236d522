// HTTP and FTP transfer from the download servers. The engine underneath is libcurl on Linux
// (transfer_curl.cpp) and WinINet on Windows (transfer_wininet.cpp); what this header states holds
// for both.
//
// What a caller may rely on:
// - A transfer object serves one host. It is made, already opened, by CreateTransfer and is
//   reused for every file fetched from that host during one download run: its engine keeps the
//   connection alive between files (HTTP/1.1 keep-alive; FTP keeps the control
//   connection and its login). A dropped connection is reopened by the next Fetch. The object
//   and its sinks belong to one thread; different objects may run on different threads.
// - Fetch(path, sink, sentPath) answers a FetchResult: the bytes handed to the sink and a
//   platform::Status whose subject is the mirror ("host:port") and whose number is the errno of
//   the failing socket call (none when the failure was the server's answer):
//     ok         the body arrived (possibly empty), or the sink refused a piece
//     Cancelled  the cancel flag or the sink's IsCancelled() stopped it
//     Network    no connection, a refused or broken connection, the body broke off
//     TimedOut   the connect or the body stalled past its limit
//     BadData    no status could be read (the server closed or answered garbage)
//     NotFound   HTTP 404 or 410; FTP: the file could not be opened
//     Refused    any other HTTP status than 200
//     Internal   the request could not be made at all
//   The result also keeps the step that failed, the HTTP status or FTP reply and the engine's
//   code (libcurl's CURLcode, or the WinINet error), for the log.
// - Download is Fetch in the form of the older answers (see DownloadCode), for callers that have
//   not moved to Fetch; GetLastError() then holds the engine's code, or the HTTP status after -4.
// - Received bytes leave through the sink only, in pieces as they arrive (none for a failure
//   before the body). When the sink refuses a piece the transfer stops and the count still
//   includes that piece.
// - Stalls: a connection that moves less than 1 byte per second for 60 s, or that cannot be
//   opened within 30 s (name lookup included), fails like a broken connection.
// - Cancel: a transfer looks at its cancel flag (CreateTransfer) and its sink's IsCancelled()
//   every few milliseconds in every phase (name lookup, connect, FTP login, body) and stops at
//   once; a name lookup still under way is left to end by itself. A cancelled FTP Open fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/status.h"

namespace patch {

// Where received bytes go. The download run derives its sink (CheckedDownloadSink) from it.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // One piece of the body, in order. true: taken, go on; false: stop the transfer.
  virtual bool Write(const void* data, int size) = 0;
  // Asked while a transfer waits for data; true stops it (as a refused piece would) so that a
  // cancel is seen even when the server sends nothing. The default never stops.
  virtual bool IsCancelled() { return false; }
};

// A sink that keeps the body in memory should reserve its queue from the size announced for the
// file instead of letting it grow piece by piece: SinkReserveSize(announced) bytes, which is the
// announced size clamped to 0..kSinkReserveLimit (sizes come from outside; the queue still grows
// past the limit when that many bytes really arrive).
inline constexpr size_t kSinkReserveLimit = size_t{512} << 20;
inline size_t SinkReserveSize(int64_t announced) {
  if (announced <= 0) return 0;
  return static_cast<uint64_t>(announced) > kSinkReserveLimit ? kSinkReserveLimit
                                                              : static_cast<size_t>(announced);
}

// What one Fetch came to.
struct FetchResult {
  // The step that failed; None when the status is ok or Cancelled.
  enum class Step { None, Request, Connect, Reply, Status, Body };

  platform::Status status;
  Step failedStep = Step::None;
  int64_t received = 0;  // bytes handed to the sink, a refused piece included
  long replyCode = 0;    // HTTP status or FTP reply; 0 when none came
  long engineCode = 0;   // the engine's result: libcurl's CURLcode, or the WinINet error
};

// The older answers of Download: the bytes received (saturated to int) when the status is ok or
// Cancelled, otherwise -1 (the request could not be made, the FTP file not opened, the body
// broke off), -2 (HTTP: no connection), -3 (HTTP: no status) or -4 (HTTP: a status other than
// 200).
int DownloadCode(const FetchResult& result);
// The number the log shows beside that answer (and GetLastError() after Download): the HTTP
// status after a refused status, the engine's code after another failure, 0 otherwise.
uint32_t LastErrorOf(const FetchResult& result);

// Common base of the HTTP and FTP transfer.
class MirrorTransfer {
 public:
  enum { kSchemeFtp = 1, kSchemeHttp = 3 };
  static constexpr size_t kMaxText = 255;  // host, user name and password are cut to this

  virtual ~MirrorTransfer();
  MirrorTransfer(const MirrorTransfer&) = delete;
  MirrorTransfer& operator=(const MirrorTransfer&) = delete;

  // Stores the four values (texts cut to 255 characters) and opens the host. HTTP connects
  // lazily on the first Fetch; FTP connects and logs in here.
  virtual platform::Status Open(const std::string& host, int port, const std::string& user,
                                const std::string& password) = 0;
  // See the header comment for the answers. `sentPath` (may be null) receives the path as it
  // was put on the wire.
  virtual FetchResult Fetch(const std::string& path, DownloadSink* sink, std::string* sentPath) = 0;
  // Fetch, answered as DownloadCode does; GetLastError() keeps the number that goes with it.
  int Download(const std::string& path, DownloadSink* sink, std::string* sentPath);

  // The flag that stops every wait of this object (null: none). Not owned; must outlive it.
  void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

  uint32_t GetLastError() const { return lastError_; }
  int GetScheme() const { return scheme_; }
  const std::string& GetHost() const { return host_; }
  int GetPort() const { return port_; }
  const std::string& GetUser() const { return user_; }
  // Connections this object has opened so far (the engine's count of new connections summed
  // over its transfers). HTTP: 1 while the server keeps the connection. FTP: the control
  // connection (kept, with its login) plus one data connection per file.
  long GetConnectionCount() const { return connectionCount_; }

 protected:
  MirrorTransfer(platform::Env& env, int scheme);

  // What one run of the engine came to.
  struct Outcome {
    long engineCode = 0;       // the engine's result (CURLcode, WinINet error); 0: none
    long status = 0;           // response code (HTTP status or FTP reply)
    int osErrno = 0;           // the system's error number of the failed socket call, if known
    int64_t received = 0;      // bytes handed to the sink, refused piece included
    bool sinkStopped = false;  // the sink refused a piece
    bool cancelled = false;    // the cancel flag or the sink's IsCancelled() stopped it
    bool bodyStarted = false;
    bool requestSent = false;
    bool timedOut = false;     // the connect or the body stalled past its limit
    bool fileMissing = false;  // the server has no such file (FTP: it could not be opened)
    platform::Status lookup;   // a failed name lookup of the host
  };
  // Runs one transfer of `target` into `sink` (the engine's form of it: libcurl takes the URL,
  // WinINet the path on the host).
  Outcome Perform(const std::string& target, DownloadSink* sink, bool noBody);
  // What Open does for both schemes: forgets the previous target, stores host, port, user and
  // password (texts cut to kMaxText) and hands the login to the engine. Fails without an engine,
  // for a host that would change the URL's meaning, or for a port outside 0..65535.
  platform::Status StoreTarget(const std::string& host, int port, const std::string& user,
                               const std::string& password);
  // The part of StoreTarget that is the same for every engine; `badTargetCode` becomes the
  // last error when the host or port is refused.
  platform::Status CheckTarget(const std::string& host, int port, const std::string& user,
                               const std::string& password, uint32_t badTargetCode);
  // Looks the host up once per object, through the cancellable lookup, so that a cancel is seen
  // while the name is looked up (the engines' own lookups cannot be left behind).
  platform::Status ResolveHost();
  std::string Peer() const;  // "host:port"
  // The result of a transfer that got its whole body, was stopped by its sink, or cancelled.
  FetchResult Ended(const Outcome& outcome) const;
  // The result of a transfer that broke off at `step` (TimedOut and NotFound follow the outcome).
  FetchResult Failed(const Outcome& outcome, FetchResult::Step step) const;
  // A result that is no transfer's: the request was never made.
  FetchResult NotMade(long engineCode) const;
  // FTP: the answer for a path that names a folder (it would be listed, not opened).
  FetchResult FolderIsNoFile(long engineCode) const;
  // FTP: what a login that did not succeed answers (Cancelled, or its failure at Connect); keeps
  // the engine's code as the last error.
  platform::Status LoginFailed(const Outcome& outcome);

  struct Engine;        // the engine's handles, kept alive across requests (one per engine file)
  platform::Env& env_;  // asked for the name lookups
  std::unique_ptr<Engine> engine_;
  const std::atomic<bool>* cancel_ = nullptr;
  bool opened_ = false;  // "connection handle": Open succeeded
  int scheme_;
  std::string host_;
  uint16_t port_ = 0;
  std::string user_;
  std::string password_;
  uint32_t lastError_ = 0;
  long connectionCount_ = 0;
};

class HttpTransfer : public MirrorTransfer {
 public:
  // `tls`: HTTPS. The server's certificate chain is verified against the system's trust store
  // (with libcurl: or the bundle the download.ca_file setting names) and must name the host; a
  // failed check fails the request (Network at the Connect step; the engine's code in the
  // result). Plain HTTP sessions read the same setting for redirects to HTTPS.
  explicit HttpTransfer(platform::Env& env, bool tls = false);
  bool IsTls() const { return tls_; }
  platform::Status Open(const std::string& host, int port, const std::string& user,
                        const std::string& password) override;
  // GET of EscapeUrlPath(path) with no-cache headers on the kept-alive connection.
  FetchResult Fetch(const std::string& path, DownloadSink* sink, std::string* sentPath) override;

  const std::string verb_ = "GET";

 private:
  bool tls_ = false;
};

class FtpTransfer : public MirrorTransfer {
 public:
  explicit FtpTransfer(platform::Env& env);
  // Passive mode; anonymous when the user name is empty.
  platform::Status Open(const std::string& host, int port, const std::string& user,
                        const std::string& password) override;
  // Binary (image) retrieval of `path` as given (an absolute path from the server's root, or
  // relative to the login folder); the sent path is the path unchanged.
  FetchResult Fetch(const std::string& path, DownloadSink* sink, std::string* sentPath) override;
};

// The parts of "scheme://[user[:password]@]host[:port][/path...]" a transfer needs: the scheme in
// lower case, the login percent-decoded, the port the scheme's own (http 80, https 443, ftp 21)
// when none is given, and where the path begins (the end of the text when it has none). A port
// that is not a number up to 65535, a host with characters no host name has, or no host, fails.
struct ServerUrl {
  std::string scheme, host, user, password;
  int port = 0;
  size_t pathAt = 0;
};
bool ParseServerUrl(const std::string& text, ServerUrl& out);
// %XX sequences become their bytes; a '%' that starts none stays.
std::string PercentDecode(std::string_view text);

// Turns a server host text of the patch server's list ("'http'mirror1", "'https'mirror1",
// "'ftp'user:pw@host:21", "mirror1") into an opened transfer object: "'ftp'", "'https'" and
// "'http'" become "ftp://", "https://" and "http://", a text without "://" gets
// DefaultUrlScheme() (or `defaultScheme` when given) in front. Any scheme other than http, https
// and ftp, a text that is no URL, or a failed Open answers null. `cancel` (may be null) becomes
// the object's cancel flag, already for the FTP login in Open. The object looks names up through
// `env`, which must outlive it.
std::unique_ptr<MirrorTransfer> CreateTransfer(platform::Env& env, const std::string& serverHost,
                                               const std::atomic<bool>* cancel = nullptr);
std::unique_ptr<MirrorTransfer> CreateTransfer(platform::Env& env, const std::string& serverHost,
                                               const std::string& defaultScheme,
                                               const std::atomic<bool>* cancel = nullptr);

// Percent-escapes (upper-case hex) every byte that is a control byte, 127, 128..255, or one of
// space " # $ % & ' ( ) + , : ; < = > ? @ [ \ ] ^ ` { | } ~. Letters, digits and ! * - . / _ stay.
void EscapeUrlPath(std::string& text);

}  // namespace patch

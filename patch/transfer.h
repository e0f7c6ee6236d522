// HTTP and FTP transfer from the download servers (libcurl underneath).
//
// What a caller may rely on:
// - A transfer object serves one host. It is made, already opened, by CreateTransfer and is
//   reused for every file fetched from that host during one download run: its one libcurl easy
//   handle keeps the connection alive between files (HTTP/1.1 keep-alive; FTP keeps the control
//   connection and its login). A dropped connection is reopened by the next Download. The object
//   and its sinks belong to one thread; different objects may run on different threads.
// - Download(path, sink, sentPath) answers the bytes received (0 or more; 0 is an empty body) or:
//     -1  HTTP: the request could not be made; FTP: the file could not be opened for reading
//     -2  HTTP: sending the request failed (no connection, refused, time-out)
//     -3  HTTP: no status could be read (the server closed or answered garbage)
//     -4  HTTP: status other than 200; GetLastError() is the status code (e.g. 404)
//   After -1..-3 GetLastError() holds the libcurl result code. A transfer that breaks off in the
//   middle of the body (connection lost, stalled) answers -1 as well; the pieces the sink took
//   before stay taken.
// - Received bytes leave through the sink only, in pieces as they arrive (none for -1..-4). When
//   the sink refuses a piece the transfer stops and the answer still counts that piece.
// - Stalls: a connection that moves less than 1 byte per second for 60 s, or that cannot be
//   opened within 30 s (name lookup included), fails like a broken connection.
// - Cancel: a transfer looks at its cancel flag (CreateTransfer) and its sink's IsCancelled()
//   every few milliseconds in every phase (name lookup, connect, FTP login, body) and stops at
//   once; a name lookup still under way is left to end by itself. A cancelled Download answers
//   the bytes taken so far, as a refused piece does; a cancelled FTP Open answers -1.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

// Common base of the HTTP and FTP transfer.
class MirrorTransfer {
 public:
  enum { kSchemeFtp = 1, kSchemeHttp = 3 };
  static constexpr size_t kMaxText = 255;  // host, user name and password are cut to this

  virtual ~MirrorTransfer();
  MirrorTransfer(const MirrorTransfer&) = delete;
  MirrorTransfer& operator=(const MirrorTransfer&) = delete;

  // Stores the four values (texts cut to 255 characters) and opens the host: 0 or -1 (last
  // error set). HTTP connects lazily on the first Download; FTP connects and logs in here.
  virtual int Open(const std::string& host, int port, const std::string& user,
                   const std::string& password) = 0;
  // See the header comment for the answers. `sentPath` (may be null) receives the path as it
  // was put on the wire.
  virtual int Download(const std::string& path, DownloadSink* sink, std::string* sentPath) = 0;

  // The flag that stops every wait of this object (null: none). Not owned; must outlive it.
  void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

  uint32_t GetLastError() const { return lastError_; }
  int GetScheme() const { return scheme_; }
  const std::string& GetHost() const { return host_; }
  int GetPort() const { return port_; }
  const std::string& GetUser() const { return user_; }
  // Connections this object has opened so far (libcurl's count of new connections summed over
  // its transfers). HTTP: 1 while the server keeps the connection. FTP: the control connection
  // (kept, with its login) plus one data connection per file.
  long GetConnectionCount() const { return connectionCount_; }

 protected:
  explicit MirrorTransfer(int scheme);

  // Shared engine of both schemes: runs one transfer of `url` into `sink`.
  struct Outcome {
    int curlCode = 0;          // CURLcode
    long status = 0;           // response code (HTTP status or FTP reply)
    int64_t received = 0;      // bytes handed to the sink, refused piece included
    bool sinkStopped = false;  // the sink refused a piece or asked to stop
    bool bodyStarted = false;
    bool requestSent = false;
  };
  Outcome Perform(const std::string& url, DownloadSink* sink, bool noBody);
  // What Open does for both schemes: forgets the previous target, stores host, port, user and
  // password (texts cut to kMaxText) and hands the login to libcurl. False (last error set when
  // the target is refused) without an internet handle, for a host that would change the URL's
  // meaning, or for a port outside 0..65535.
  bool StoreTarget(const std::string& host, int port, const std::string& user,
                   const std::string& password);
  int BodyResult(const Outcome& outcome);  // bytes so far, saturated to int
  // Looks the host up once per object, through the cancellable lookup, and hands the addresses
  // to libcurl, whose own lookup could not be left behind. CURLE_OK, or the code to fail with.
  int ResolveHost();

  void* internet_ = nullptr;  // libcurl easy handle ("internet handle")
  void* multi_ = nullptr;     // libcurl multi handle that drives it; keeps its connections
  void* resolve_ = nullptr;   // curl_slist of the looked-up addresses
  const std::atomic<bool>* cancel_ = nullptr;
  bool opened_ = false;  // "connection handle": Open succeeded
  int scheme_;
  std::string host_;
  uint16_t port_ = 0;
  std::string user_;
  std::string password_;
  uint32_t lastError_ = 0;
  long connectionCount_ = 0;
  void* headers_ = nullptr;  // curl_slist of the fixed request headers
};

class HttpTransfer : public MirrorTransfer {
 public:
  // `tls`: HTTPS. The server's certificate chain is verified against the system's trust store
  // (or the bundle the download.ca_file setting names) and must name the host; a failed check
  // fails the request (-2, GetLastError() the libcurl code). Plain HTTP sessions read the same
  // setting for redirects to HTTPS.
  explicit HttpTransfer(bool tls = false);
  bool IsTls() const { return tls_; }
  int Open(const std::string& host, int port, const std::string& user,
           const std::string& password) override;
  // GET of EscapeUrlPath(path) with no-cache headers on the kept-alive connection.
  int Download(const std::string& path, DownloadSink* sink, std::string* sentPath) override;

  const std::string verb_ = "GET";

 private:
  bool tls_ = false;
};

class FtpTransfer : public MirrorTransfer {
 public:
  FtpTransfer();
  // Passive mode; anonymous when the user name is empty.
  int Open(const std::string& host, int port, const std::string& user,
           const std::string& password) override;
  // Binary (image) retrieval of `path` as given (an absolute path from the server's root, or
  // relative to the login folder); the sent path is the path unchanged.
  int Download(const std::string& path, DownloadSink* sink, std::string* sentPath) override;
};

// Turns a server host text of the patch server's list ("'http'mirror1", "'https'mirror1",
// "'ftp'user:pw@host:21", "mirror1") into an opened transfer object: "'ftp'", "'https'" and
// "'http'" become "ftp://", "https://" and "http://", a text without "://" gets
// DefaultUrlScheme() (or `defaultScheme` when given) in front. Any scheme other than http, https
// and ftp, a text that is no URL, or a failed Open answers null. `cancel` (may be null) becomes
// the object's cancel flag, already for the FTP login in Open.
std::unique_ptr<MirrorTransfer> CreateTransfer(const std::string& serverHost,
                                               const std::atomic<bool>* cancel = nullptr);
std::unique_ptr<MirrorTransfer> CreateTransfer(const std::string& serverHost,
                                               const std::string& defaultScheme,
                                               const std::atomic<bool>* cancel = nullptr);

// Percent-escapes (upper-case hex) every byte that is a control byte, 127, 128..255, or one of
// space " # $ % & ' ( ) + , : ; < = > ? @ [ \ ] ^ ` { | } ~. Letters, digits and ! * - . / _ stay.
void EscapeUrlPath(std::string& text);

}  // namespace patch

// A session of the system's internet client with one host (WinINet on Windows): HTTP(S) GET and
// passive binary FTP retrieval on a connection kept between requests. The mirror transfer's
// Windows engine (patch/transfer_wininet.cpp) runs on it; there is no other implementation.
//
// The blocking calls of the client run on a worker thread; the caller's thread waits in short
// slices, takes the pieces of the body there (so the callbacks run on the caller's thread only)
// and asks `stop` between slices. When `stop` says yes the worker is left behind: its handles are
// closed (which ends a blocked call on Windows) and the connection is made anew by the next
// request, while a worker still blocked ends by itself at its time-out without touching the
// caller's objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// WinINet's error numbers that callers tell apart (ERROR_INTERNET_...).
inline constexpr uint32_t kInternetTimeout = 12002;
inline constexpr uint32_t kInternetExtendedError = 12003;  // the FTP server refused; see status
inline constexpr uint32_t kInternetInternalError = 12004;
inline constexpr uint32_t kInternetInvalidUrl = 12005;
inline constexpr uint32_t kInternetNameNotResolved = 12007;
inline constexpr uint32_t kInternetCancelled = 12017;
inline constexpr uint32_t kInternetCannotConnect = 12029;
inline constexpr uint32_t kInternetConnectionAborted = 12030;

struct InternetTarget {
  enum class Service { Http, Https, Ftp };
  Service service = Service::Http;
  std::string host;
  uint16_t port = 0;
  std::string user;  // empty: no login (HTTP), anonymous (FTP)
  std::string password;
  std::string userAgent;
  int connectTimeoutMs = 30000;
  int stallTimeoutMs = 60000;  // a receive that waits this long fails
};

struct InternetReply {
  // Where it failed: making the connection handle or the request (Request), reaching the server
  // or logging in (Connect), the server's answer (Reply), the body (Body).
  enum class Step { None, Request, Connect, Reply, Body };
  Step failedStep = Step::None;
  uint32_t error = 0;    // the client's error (GetLastError) of the failing call; 0: none
  long status = 0;       // the HTTP status, or the FTP server's reply to a refused file; 0: none
  int64_t received = 0;  // bytes handed to `pieces`, a refused piece included
  bool stopped = false;  // `pieces` refused one
  bool cancelled = false;
  long connects = 0;  // connections this call opened
  std::string contentType;  // HTTP: the 200's Content-Type, when it has one
};

class InternetSession {
 public:
  // One piece of the body; false stops the transfer.
  using Pieces = std::function<bool(const void* data, int size)>;
  // Asked every few milliseconds while a call waits; true leaves it.
  using Stop = std::function<bool()>;

  explicit InternetSession(InternetTarget target);
  ~InternetSession();
  InternetSession(const InternetSession&) = delete;
  InternetSession& operator=(const InternetSession&) = delete;

  // FTP: connects and logs in. HTTP: only makes the handles; nothing goes on the wire.
  InternetReply Open(const Stop& stop);
  // HTTP: GET of `path` (already escaped) with `headers` ("Name: value\r\n"...); only a 200's
  // body reaches `pieces`, another status's body is read and dropped (up to `drainLimit` bytes)
  // so that the connection stays usable. FTP: binary retrieval of `path`.
  InternetReply Get(const std::string& path, const std::string& headers, size_t drainLimit,
                    const Pieces& pieces, const Stop& stop);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform

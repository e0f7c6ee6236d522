// InternetSession over WinINet. Every blocking WinINet call runs on a worker thread of its own
// call; the calling thread waits in slices of kSliceMs, hands the pieces of the body to its
// callback and asks its stop callback. A call that is stopped is left to its worker: the handles
// are closed from the calling thread (WinINet ends a blocked call on a closed handle) and the
// worker ends by itself, touching only what it shares with the call.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/internet_session.h"

namespace platform {

static_assert(kInternetTimeout == ERROR_INTERNET_TIMEOUT);
static_assert(kInternetExtendedError == ERROR_INTERNET_EXTENDED_ERROR);
static_assert(kInternetInternalError == ERROR_INTERNET_INTERNAL_ERROR);
static_assert(kInternetInvalidUrl == ERROR_INTERNET_INVALID_URL);
static_assert(kInternetNameNotResolved == ERROR_INTERNET_NAME_NOT_RESOLVED);
static_assert(kInternetCancelled == ERROR_INTERNET_OPERATION_CANCELLED);
static_assert(kInternetCannotConnect == ERROR_INTERNET_CANNOT_CONNECT);
static_assert(kInternetConnectionAborted == ERROR_INTERNET_CONNECTION_ABORTED);

namespace {

constexpr int kSliceMs = 10;
constexpr DWORD kReadBuffer = 64 * 1024;

using Step = InternetReply::Step;

// What one call shares with its worker. Handles the worker made are registered here, so that
// whichever side ends last closes them.
struct Call {
  std::mutex m;
  std::condition_variable cv;
  const void* piece = nullptr;
  int pieceSize = 0;
  bool pieceWaiting = false;
  bool pieceTaken = false;
  bool accepted = false;
  bool done = false;
  bool abandoned = false;
  HINTERNET request = nullptr;  // the call's request or file handle
  HINTERNET connect = nullptr;  // the connection handle the worker made (FTP login)
  InternetReply reply;          // error, status and step, filled by the worker
  std::atomic<long> connects{0};

  // Hands one piece to the calling thread and waits for its answer; false: stop.
  bool Deliver(const void* data, int size) {
    std::unique_lock lock(m);
    piece = data;
    pieceSize = size;
    pieceWaiting = true;
    pieceTaken = false;
    cv.notify_all();
    cv.wait(lock, [&] { return pieceTaken || abandoned; });
    return !abandoned && accepted;
  }
  // Keeps a handle the worker made; false (and closes it) when the call was already left.
  bool Register(HINTERNET handle, HINTERNET Call::*slot) {
    std::lock_guard lock(m);
    if (abandoned) {
      ::InternetCloseHandle(handle);
      return false;
    }
    this->*slot = handle;
    return true;
  }
  void CloseRequest() {
    HINTERNET handle = nullptr;
    {
      std::lock_guard lock(m);
      std::swap(handle, request);
    }
    if (handle != nullptr) ::InternetCloseHandle(handle);
  }
  void Fail(Step step, DWORD error) {
    reply.failedStep = step;
    reply.error = error;
  }
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (context != 0 && status == INTERNET_STATUS_CONNECTED_TO_SERVER)
    reinterpret_cast<Call*>(context)->connects++;
}

// Errors that say no connection to the server was made (or its TLS check failed).
bool IsConnectError(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_CANNOT_CONNECT:
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
    case ERROR_INTERNET_TIMEOUT:
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_REVOKED:
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
    case ERROR_INTERNET_SEC_INVALID_CERT:
    case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED: return true;
    default: return false;
  }
}

// The FTP server's last reply code ("550 ..."), 0 when there is none.
long LastFtpReply() {
  DWORD error = 0;
  char text[512];
  DWORD length = sizeof text;
  if (!::InternetGetLastResponseInfoA(&error, text, &length) || length < 3) return 0;
  long code = 0;
  for (int i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    code = code * 10 + (text[i] - '0');
  }
  return code;
}

}  // namespace

struct InternetSession::State {
  InternetTarget target;
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;  // kept between calls; null after a failure that lost it
  DWORD openError = 0;

  ~State() {
    if (connect != nullptr) ::InternetCloseHandle(connect);
    if (session != nullptr) ::InternetCloseHandle(session);
  }
  bool Ftp() const { return target.service == InternetTarget::Service::Ftp; }

  // The blocking part of an FTP login, on the worker.
  void Login(Call& call) {
    const char* user = target.user.empty() ? nullptr : target.user.c_str();
    const char* password = target.user.empty() ? nullptr : target.password.c_str();
    HINTERNET handle = ::InternetConnectA(session, target.host.c_str(), target.port, user, password,
                                          INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    if (handle == nullptr) {
      call.Fail(Step::Connect, ::GetLastError());
      return;
    }
    if (call.Register(handle, &Call::connect)) call.connects++;
  }

  // Reads the body of `handle` into the call's pieces (`deliver`) or drops it (up to `limit`).
  // true when it was read to its end; `bytes` counts what was read.
  bool ReadBody(Call& call, HINTERNET handle, bool deliver, size_t limit, int64_t& bytes) {
    std::vector<char> buffer(kReadBuffer);
    bytes = 0;
    for (;;) {
      // InternetReadFile alone waits until its buffer is full: asked for what has arrived, the
      // pieces come as they arrive and a stalled body still hands over what it had.
      DWORD available = 0;
      if (!::InternetQueryDataAvailable(handle, &available, 0, 0)) {
        if (deliver) call.Fail(Step::Body, ::GetLastError());
        return false;
      }
      const DWORD want = available == 0 ? 1 : available < kReadBuffer ? available : kReadBuffer;
      DWORD got = 0;
      if (!::InternetReadFile(handle, buffer.data(), want, &got)) {
        if (deliver) call.Fail(Step::Body, ::GetLastError());
        return false;
      }
      if (got == 0) return true;
      bytes += got;
      if (!deliver) {
        if (static_cast<size_t>(bytes) > limit) return false;
        continue;
      }
      if (!call.Deliver(buffer.data(), static_cast<int>(got))) return false;
    }
  }

  void HttpGet(Call& call, HINTERNET connection, const std::string& path,
               const std::string& headers, size_t drainLimit) {
    static const char* kAccept[] = {"*/*", nullptr};
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                  INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;
    if (target.service == InternetTarget::Service::Https) flags |= INTERNET_FLAG_SECURE;
    HINTERNET request = ::HttpOpenRequestA(connection, "GET", path.c_str(), "HTTP/1.1", nullptr,
                                           kAccept, flags, reinterpret_cast<DWORD_PTR>(&call));
    if (request == nullptr) {
      call.Fail(Step::Request, ::GetLastError());
      return;
    }
    if (!call.Register(request, &Call::request)) return;
    if (!::HttpSendRequestA(request, headers.c_str(), static_cast<DWORD>(headers.size()), nullptr,
                            0)) {
      const DWORD error = ::GetLastError();
      call.Fail(IsConnectError(error) ? Step::Connect : Step::Reply, error);
      return;
    }
    DWORD status = 0;
    DWORD length = sizeof status;
    if (!::HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                          &length, nullptr)) {
      call.Fail(Step::Reply, ::GetLastError());
      return;
    }
    if (status == 0) {  // no status line came
      call.Fail(Step::Reply, ERROR_HTTP_INVALID_SERVER_RESPONSE);
      return;
    }
    call.reply.status = static_cast<long>(status);
    int64_t bytes = 0;
    if (status != 200) {
      ReadBody(call, request, false, drainLimit, bytes);
      return;
    }
    char type[256] = {};
    DWORD typeLength = sizeof type - 1;
    if (::HttpQueryInfoA(request, HTTP_QUERY_CONTENT_TYPE, type, &typeLength, nullptr))
      call.reply.contentType.assign(type, std::min<DWORD>(typeLength, sizeof type - 1));
    // WinINet ends a body that broke off as if it were whole: the announced length tells.
    char announced[32] = {};
    DWORD announcedLength = sizeof announced;
    const bool hasLength = ::HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, announced,
                                            &announcedLength, nullptr) != FALSE;
    if (ReadBody(call, request, true, 0, bytes) && hasLength &&
        bytes < std::strtoll(announced, nullptr, 10)) {
      call.Fail(Step::Body, ERROR_INTERNET_CONNECTION_ABORTED);
    }
  }

  void FtpGet(Call& call, HINTERNET connection, const std::string& path) {
    HINTERNET file = ::FtpOpenFileA(connection, path.c_str(), GENERIC_READ,
                                    FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_RELOAD, 0);
    if (file == nullptr) {
      const DWORD error = ::GetLastError();
      call.reply.status = LastFtpReply();
      call.Fail(Step::Request, error);
      return;
    }
    call.connects++;  // the passive data connection
    if (!call.Register(file, &Call::request)) return;
    int64_t bytes = 0;
    ReadBody(call, file, true, 0, bytes);
  }
};

InternetSession::InternetSession(InternetTarget target) : state_(std::make_shared<State>()) {
  state_->target = std::move(target);
  HINTERNET session = ::InternetOpenA(state_->target.userAgent.c_str(), INTERNET_OPEN_TYPE_DIRECT,
                                      nullptr, nullptr, 0);
  if (session == nullptr) {
    state_->openError = ::GetLastError();
    return;
  }
  DWORD connectMs = static_cast<DWORD>(state_->target.connectTimeoutMs);
  DWORD stallMs = static_cast<DWORD>(state_->target.stallTimeoutMs);
  ::InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &connectMs, sizeof connectMs);
  ::InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &stallMs, sizeof stallMs);
  ::InternetSetOptionA(session, INTERNET_OPTION_SEND_TIMEOUT, &stallMs, sizeof stallMs);
  ::InternetSetOptionA(session, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, &stallMs, sizeof stallMs);
  ::InternetSetStatusCallbackA(session, &OnStatus);
  state_->session = session;
}

InternetSession::~InternetSession() = default;

namespace {

// Runs `work` on a worker and waits for it as the header describes.
InternetReply RunCall(const std::shared_ptr<Call>& call, std::function<void()> work,
                      const InternetSession::Pieces& pieces, const InternetSession::Stop& stop,
                      HINTERNET* keptConnect) {
  std::thread worker([call, work = std::move(work)] {
    work();
    call->CloseRequest();
    std::lock_guard lock(call->m);
    call->done = true;
    call->cv.notify_all();
  });
  int64_t received = 0;
  bool stopped = false;
  std::unique_lock lock(call->m);
  for (;;) {
    if (call->pieceWaiting) {
      const void* data = call->piece;
      const int size = call->pieceSize;
      call->pieceWaiting = false;
      lock.unlock();
      received += size;
      const bool taken = pieces ? pieces(data, size) : true;
      if (!taken) stopped = true;
      lock.lock();
      call->accepted = taken;
      call->pieceTaken = true;
      call->cv.notify_all();
      continue;
    }
    if (call->done) break;
    lock.unlock();
    const bool leave = stop && stop();
    lock.lock();
    if (leave) {
      call->abandoned = true;
      HINTERNET request = std::exchange(call->request, nullptr);
      HINTERNET connect = std::exchange(call->connect, nullptr);
      call->cv.notify_all();
      lock.unlock();
      if (request != nullptr) ::InternetCloseHandle(request);
      if (connect != nullptr) ::InternetCloseHandle(connect);
      if (*keptConnect != nullptr) {
        ::InternetCloseHandle(*keptConnect);
        *keptConnect = nullptr;
      }
      worker.detach();
      InternetReply reply;
      reply.cancelled = true;
      reply.received = received;
      reply.connects = call->connects.load();
      return reply;
    }
    if (call->pieceWaiting) continue;
    call->cv.wait_for(lock, std::chrono::milliseconds(kSliceMs));
  }
  lock.unlock();
  worker.join();
  InternetReply reply = call->reply;
  reply.received = received;
  reply.stopped = stopped;
  reply.connects = call->connects.load();
  return reply;
}

}  // namespace

InternetReply InternetSession::Open(const Stop& stop) {
  State& state = *state_;
  InternetReply reply;
  if (state.session == nullptr) {
    reply.failedStep = Step::Request;
    reply.error = state.openError;
    return reply;
  }
  if (state.connect != nullptr) {
    ::InternetCloseHandle(state.connect);
    state.connect = nullptr;
  }
  if (!state.Ftp()) {
    const DWORD service = INTERNET_SERVICE_HTTP;
    const char* user = state.target.user.empty() ? nullptr : state.target.user.c_str();
    const char* password = state.target.user.empty() ? nullptr : state.target.password.c_str();
    state.connect = ::InternetConnectA(state.session, state.target.host.c_str(), state.target.port,
                                       user, password, service, 0, 0);
    if (state.connect == nullptr) {
      reply.failedStep = Step::Request;
      reply.error = ::GetLastError();
    }
    return reply;
  }
  auto call = std::make_shared<Call>();
  std::shared_ptr<State> keep = state_;
  reply = RunCall(
      call, [call, keep] { keep->Login(*call); }, nullptr, stop, &state.connect);
  if (!reply.cancelled && reply.failedStep == Step::None) {
    std::lock_guard lock(call->m);
    state.connect = std::exchange(call->connect, nullptr);
  }
  return reply;
}

InternetReply InternetSession::Get(const std::string& path, const std::string& headers,
                                   size_t drainLimit, const Pieces& pieces, const Stop& stop) {
  State& state = *state_;
  if (state.connect == nullptr) {
    // Lost with a failed or left call: made anew (FTP logs in again).
    InternetReply opened = Open(stop);
    if (opened.cancelled || opened.failedStep != Step::None) return opened;
  }
  auto call = std::make_shared<Call>();
  std::shared_ptr<State> keep = state_;
  HINTERNET connection = state.connect;
  const bool ftp = state.Ftp();
  InternetReply reply = RunCall(
      call,
      [call, keep, connection, path, headers, drainLimit, ftp] {
        if (ftp) {
          keep->FtpGet(*call, connection, path);
        } else {
          keep->HttpGet(*call, connection, path, headers, drainLimit);
        }
      },
      pieces, stop, &state.connect);
  // An FTP failure other than the server's refusal of the file may have lost the control
  // connection: the next call logs in again.
  if (ftp && reply.failedStep != Step::None && reply.error != ERROR_INTERNET_EXTENDED_ERROR &&
      state.connect != nullptr) {
    ::InternetCloseHandle(state.connect);
    state.connect = nullptr;
  }
  return reply;
}

}  // namespace platform

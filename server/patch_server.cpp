#include "server/patch_server.h"

#include <asio.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "server/request_budget.h"
#include "server/request_buffer.h"
#include "server/request_parser.h"
#include "server/server_log.h"

namespace server {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
class Session;
}  // namespace

class PatchServer::Impl {
 public:
  Impl(PatchServerOptions options, std::shared_ptr<const ServedRelease> release)
      : options_(std::move(options)),
        // Room for one request of the longest kind, with the partly filled blocks at its ends.
        budget(std::max(options_.maxBufferedBytes,
                        options_.maxRequestBytes + 2 * RequestBuffer::kBlock)),
        control_(asio::make_strand(io_)),
        release_(std::move(release)),
        signals_(control_) {}
  ~Impl() {
    if (reloadThread_.joinable()) reloadThread_.join();
  }

  bool Start(std::string& error);
  void Run();
  void Stop() {
    asio::post(control_, [this] { StopOnContext(); });
  }

  std::shared_ptr<const ServedRelease> CurrentRelease() const {
    std::lock_guard<std::mutex> lock(releaseMutex_);
    return release_;
  }
  void SetRelease(std::shared_ptr<const ServedRelease> release) {
    std::lock_guard<std::mutex> lock(releaseMutex_);
    release_ = std::move(release);
  }

  // Connections that have not sent a whole request yet, oldest first. At the connection cap the
  // oldest of them is closed to make room for a new one, so that sockets which connect and send
  // nothing (or drip a request) cannot lock launchers out. A connection leaves the list with its
  // first whole request or its close.
  struct Newcomers {
    std::mutex mutex;
    uint64_t next = 1;
    std::map<uint64_t, std::weak_ptr<Session>> waiting;
  };

  // Counts a connection out of `open` once, when it closes or yields.
  void Release(std::atomic<bool>& counted) {
    if (counted.exchange(false)) open.fetch_sub(1);
  }

  std::vector<uint16_t> ports;
  std::atomic<size_t> open{0};
  Newcomers newcomers;
  const PatchServerOptions options_;
  RequestBudget budget;

 private:
  // Connections taken from a listener in one turn.
  static constexpr size_t kAcceptBatch = 256;

  void Accept(size_t listener);
  void Admit(tcp::socket socket);
  bool MakeRoom();
  void LogCap();
  void StopOnContext();
  void WatchSignals();
  void Reload();

  asio::io_context io_;
  // Listeners, their retry timers and the signals live on one strand, so that a stop never
  // races an accept handler.
  asio::strand<asio::io_context::executor_type> control_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<asio::steady_timer>> retryTimers_;
  mutable std::mutex releaseMutex_;
  std::shared_ptr<const ServedRelease> release_;
  asio::signal_set signals_;
  std::atomic<bool> stopping_{false};
  Clock::time_point lastCapLog_{};
  size_t yieldedSinceLog_ = 0;  // on the control strand, like the accept handlers
  size_t refusedSinceLog_ = 0;
  std::atomic<bool> reloading_{false};
  std::thread reloadThread_;
};

namespace {

std::string PeerText(const tcp::socket& socket) {
  asio::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  return peer.address().to_string(ec) + ":" + std::to_string(peer.port());
}

// One launcher connection. All its handlers run on its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, PatchServer::Impl& server)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server) {}
  ~Session() {
    if (budgetId_ != 0) server_.budget.Leave(budgetId_);
    LeaveNewcomers();
    server_.Release(counted_);
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  // Joins the connections without a whole request; called once, right after construction.
  void JoinNewcomers() {
    std::lock_guard<std::mutex> lock(server_.newcomers.mutex);
    newcomer_ = server_.newcomers.next++;
    server_.newcomers.waiting.emplace(newcomer_, weak_from_this());
  }

  // Chosen to make room at the connection cap (the newcomers' lock is held): from now on the
  // connection no longer counts as open, and it answers no request.
  void MarkYielding() {
    yielding_.store(true);
    newcomer_ = 0;
    server_.Release(counted_);
  }

  // Closes a connection chosen by MarkYielding (counted in the cap's log line, not one line
  // each: a flood of them would flood the log).
  void Yield() { Close(); }

  void Begin() {
    std::weak_ptr<Session> weak = weak_from_this();
    budgetId_ = server_.budget.Join([weak] {
      if (auto self = weak.lock()) {
        asio::post(self->executor(), [self] { self->Evicted(); });
      }
    });
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    Arm(server_.options_.requestTimeout);
    if (Next()) Read();
  }

 private:
  // The connection has one deadline. Moving it later costs no timer operation (requests move it
  // several times each): a wait that wakes before the deadline waits again for the rest. Only a
  // deadline brought forward re-arms the timer.
  void Arm(std::chrono::milliseconds after) {
    const Clock::time_point deadline = Clock::now() + after;
    const bool sooner = deadline < deadline_;
    deadline_ = deadline;
    if (!timerWaiting_ || sooner) WaitForDeadline();
  }

  void WaitForDeadline() {
    timerWaiting_ = true;
    timer_.expires_at(deadline_);  // an earlier wait ends aborted and finds a newer generation
    const uint64_t generation = ++timerGeneration_;
    auto self = shared_from_this();
    timer_.async_wait([self, generation](const asio::error_code& ec) {
      if (generation != self->timerGeneration_) return;
      self->timerWaiting_ = false;
      if (ec == asio::error::operation_aborted || self->closed_) return;
      if (self->deadline_ > Clock::now()) {
        self->WaitForDeadline();
        return;
      }
      if (!self->pending_.empty() || self->served_ == 0 || self->writing_) {
        LogLine(self->Peer() + " timed out" +
                (self->pending_.empty() ? std::string() : " in the middle of a request"));
      }
      self->Close();
    });
  }

  // The peer's address for a log line, asked of the socket only when a line needs it (every log
  // line about a connection is written before it closes).
  const std::string& Peer() {
    if (peer_.empty()) peer_ = PeerText(socket_);
    return peer_;
  }

  // The socket is the connection's only handle, so closing it alone ends the connection.
  void Close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    timer_.cancel();
    socket_.close(ec);
    Drop();
    LeaveNewcomers();
    server_.Release(counted_);
  }

  void LeaveNewcomers() {
    std::lock_guard<std::mutex> lock(server_.newcomers.mutex);
    if (newcomer_ != 0) server_.newcomers.waiting.erase(newcomer_);
    newcomer_ = 0;
  }

  // A whole request arrived: the connection keeps its place at the cap from now on. False when
  // it was chosen to yield first (it closes without an answer).
  bool Proven() {
    if (served_ > 0) return true;
    std::lock_guard<std::mutex> lock(server_.newcomers.mutex);
    if (yielding_.load()) return false;
    if (newcomer_ != 0) server_.newcomers.waiting.erase(newcomer_);
    newcomer_ = 0;
    return true;
  }

  // Gives the pending bytes and their memory back.
  void Drop() {
    pending_.Clear();
    scanned_ = 0;
    server_.budget.Leave(budgetId_);
    budgetId_ = 0;
  }

  void Evicted() {
    if (closed_) return;
    LogLine(Peer() + " closed: the request bytes of all connections reached " +
            std::to_string(server_.budget.limit()) + " and this one held " +
            std::to_string(pending_.Footprint()) + ", among the most");
    Close();
  }

  void Refuse(const std::string& why, std::string_view bytes) {
    LogLine(Peer() + " " + why + ": \"" + PrintableExcerpt(bytes) + "\"; connection closed");
    Close();
  }

  // Answers the next complete line in the buffer. True when more bytes are needed first; false
  // when a reply is on its way (its completion goes on from here) or the connection closed.
  bool Next() {
    while (!closed_) {
      size_t lf = pending_.Find('\n', scanned_);
      if (lf == RequestBuffer::npos) {
        scanned_ = pending_.size();
        if (pending_.size() > server_.options_.maxRequestBytes) {
          Refuse(
              "request longer than " + std::to_string(server_.options_.maxRequestBytes) + " bytes",
              pending_.Head(100));
          return false;
        }
        return true;
      }
      const size_t before = pending_.Footprint();
      std::string line;
      pending_.Take(lf + 1, line);
      line.pop_back();
      scanned_ = 0;
      server_.budget.Shrink(budgetId_, before - pending_.Footprint());
      if (!Handle(line)) return false;
    }
    return false;
  }

  // Answers one request line (without its LF). True when it was an empty line and the next
  // one may follow at once; false when a reply is on its way or the connection closed.
  bool Handle(std::string_view line) {
    if (line.size() > server_.options_.maxRequestBytes) {
      Refuse("request longer than " + std::to_string(server_.options_.maxRequestBytes) + " bytes",
             line);
      return false;
    }
    Request request;
    std::string reason;
    if (!ParseRequestLine(line, request, reason)) {
      Refuse("malformed request (" + reason + ")", line);
      return false;
    }
    if (request.kind == Request::Kind::None) {
      // A launcher sends one empty line after a query; a long run of them is a peer that
      // costs work without ever asking anything.
      if (++emptyRun_ > kMaxEmptyLinesInARow) {
        LogLine(Peer() + " sent more than " + std::to_string(kMaxEmptyLinesInARow) +
                " empty lines in a row without a request; connection closed");
        Close();
        return false;
      }
      return true;
    }
    emptyRun_ = 0;
    Answer(request);
    return false;
  }

  // Keeps received bytes that no request has taken yet, if the budget grants their blocks.
  bool Keep(std::string_view bytes) {
    const size_t growth = pending_.GrowthFor(bytes.size());
    if (growth > 0 && !server_.budget.Grow(budgetId_, growth)) {
      LogLine(Peer() + " closed: the request bytes of all connections reached " +
              std::to_string(server_.budget.limit()) + " and this one would hold the most (" +
              std::to_string(pending_.Footprint() + growth) + ")");
      Close();
      return false;
    }
    pending_.Append(bytes.data(), bytes.size());
    return true;
  }

  // Reads what the socket holds into a buffer on the stack until a request is complete, and
  // waits for readability only when the socket holds nothing: an idle connection keeps no read
  // buffer, and bytes join pending_ only once the budget grants the blocks they need.
  void Read() {
    // A peer that keeps the socket full gets a few reads in a row, then the other connections
    // of this thread have their turn.
    for (int round = 0; round < 16; ++round) {
      if (closed_) return;
      if (pending_.empty() && served_ > 0) Arm(server_.options_.idleTimeout);
      std::array<char, 16384> chunk;
      asio::error_code ec;
      size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto self = shared_from_this();
        socket_.async_wait(tcp::socket::wait_read, [self](const asio::error_code& e) {
          if (self->closed_) return;
          if (e) {
            self->Close();
            return;
          }
          self->Read();
        });
        return;
      }
      if (ec) {
        if (!pending_.empty() && ec != asio::error::eof)
          LogLine(Peer() + " read failed: " + ec.message());
        Close();
        return;
      }
      std::string_view fresh(chunk.data(), n);
      if (pending_.empty()) {
        // The usual case: whole requests in one read, answered straight from the stack; only
        // what follows an answered request, or an unfinished line, is kept.
        for (size_t lf = fresh.find('\n'); lf != std::string_view::npos; lf = fresh.find('\n')) {
          std::string_view line = fresh.substr(0, lf);
          fresh.remove_prefix(lf + 1);
          if (!Handle(line)) {
            // The empty line that ends a query is taken here: it needs no answer, so a
            // launcher's query keeps no bytes and asks nothing of the bound.
            while (!closed_ && !fresh.empty()) {
              const size_t end = fresh.find('\n');
              if (end == std::string_view::npos || end > 1 || (end == 1 && fresh[0] != '\r')) break;
              Handle(fresh.substr(0, end));
              fresh.remove_prefix(end + 1);
            }
            if (!closed_ && !fresh.empty()) Keep(fresh);
            return;
          }
        }
        if (fresh.empty()) continue;
        // The time for a request starts with its first byte.
        Arm(server_.options_.requestTimeout);
      }
      if (!Keep(fresh)) return;
      if (!Next()) return;
    }
    asio::post(executor(), [self = shared_from_this()] { self->Read(); });
  }

  void Answer(const Request& request) {
    if (!Proven()) {
      Yield();
      return;
    }
    std::shared_ptr<const ServedRelease> release = server_.CurrentRelease();
    std::shared_ptr<const std::string> reply;
    switch (request.kind) {
      case Request::Kind::Query: reply = release->Query(request.appName, request.version); break;
      case Request::Kind::CheckList:
        reply = release->CheckList(request.appName, request.version);
        // Only forms the release has are remembered, so a peer cannot grow this map.
        if (release->HasForm(request.appName)) checked_[request.appName] = request.version;
        break;
      case Request::Kind::FileInfo: {
        // A repair brings back what the version the launcher compared against holds.
        auto it = checked_.find(request.appName);
        std::optional<int32_t> version;
        if (it != checked_.end()) version = it->second;
        reply = std::make_shared<const std::string>(
            release->FileInfo(request.appName, request.names, version));
        break;
      }
      case Request::Kind::None: return;
    }
    ++served_;
    writing_ = true;
    Arm(server_.options_.requestTimeout);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(*reply),
                      [self, reply](const asio::error_code& ec, size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) {
                          self->Close();
                          return;
                        }
                        if (self->Next()) self->Read();
                      });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  uint64_t timerGeneration_ = 0;
  bool timerWaiting_ = false;
  PatchServer::Impl& server_;
  std::string peer_;  // empty until Peer() is asked
  RequestBuffer pending_;
  size_t scanned_ = 0;  // bytes of pending_ known to hold no LF
  RequestBudget::Id budgetId_ = 0;
  // Version of the last check_list of each form on this connection.
  std::map<std::string, int32_t, std::less<>> checked_;
  uint64_t served_ = 0;
  size_t emptyRun_ = 0;  // empty lines since the last request
  bool writing_ = false;
  bool closed_ = false;
  // Key among the newcomers (0 once out); written under the newcomers' lock.
  uint64_t newcomer_ = 0;
  std::atomic<bool> yielding_{false};
  std::atomic<bool> counted_{true};  // counted in server_.open
};

}  // namespace

bool PatchServer::Impl::Start(std::string& error) {
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(options_.address, ec);
  if (ec) return error = "invalid address " + options_.address, false;
  for (uint16_t port : options_.ports) {
    auto acceptor = std::make_unique<tcp::acceptor>(control_);
    tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor->non_blocking(true, ec);
    if (ec) {
      acceptors_.clear();
      ports.clear();
      return error = "cannot listen on " + options_.address + ":" + std::to_string(port) + ": " +
                     ec.message(),
             false;
    }
    ports.push_back(acceptor->local_endpoint(ec).port());
    acceptors_.push_back(std::move(acceptor));
    retryTimers_.push_back(std::make_unique<asio::steady_timer>(control_));
  }
  for (size_t i = 0; i < acceptors_.size(); ++i) Accept(i);
  if (options_.handleSignals) {
    signals_.add(SIGHUP, ec);
    if (!ec) signals_.add(SIGTERM, ec);
    if (!ec) signals_.add(SIGINT, ec);
    if (ec) return error = "cannot watch signals: " + ec.message(), false;
    WatchSignals();
  }
  return true;
}

// Waits for the listener to hold connections, then takes up to kAcceptBatch of them in one
// turn. Each turn of an accept handler waits behind every session handler queued before it, so
// taking one connection per turn lets a busy server fall behind its listen queue: launchers
// then wait there, connected from their side, until they give up.
void PatchServer::Impl::Accept(size_t listener) {
  acceptors_[listener]->async_wait(
      tcp::acceptor::wait_read, [this, listener](const asio::error_code& ec) {
        if (stopping_) return;
        if (ec == asio::error::operation_aborted) return;
        asio::error_code error = ec;
        for (size_t taken = 0; !error && taken < kAcceptBatch; ++taken) {
          tcp::socket socket = acceptors_[listener]->accept(asio::make_strand(io_), error);
          if (error == asio::error::would_block || error == asio::error::try_again) {
            error.clear();
            break;
          }
          // A peer that gave up while waiting in the queue costs nothing more.
          if (error == asio::error::connection_aborted) {
            error.clear();
            continue;
          }
          if (!error) Admit(std::move(socket));
        }
        if (error) {
          // Out of descriptors and the like: wait a moment instead of spinning.
          LogLine("accept failed: " + error.message());
          retryTimers_[listener]->expires_after(std::chrono::milliseconds(100));
          retryTimers_[listener]->async_wait([this, listener](const asio::error_code& e) {
            if (!e && !stopping_) Accept(listener);
          });
          return;
        }
        Accept(listener);
      });
}

void PatchServer::Impl::Admit(tcp::socket socket) {
  if (open.load() >= options_.maxConnections && !MakeRoom()) {
    asio::error_code ignored;
    socket.close(ignored);
    ++refusedSinceLog_;
    LogCap();
    return;
  }
  open.fetch_add(1);
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(std::move(socket), *this);
  session->JoinNewcomers();
  asio::post(session->executor(), [session] { session->Begin(); });
}

// At the cap: closes the oldest connection without a whole request, if there is one.
bool PatchServer::Impl::MakeRoom() {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard<std::mutex> lock(newcomers.mutex);
    while (!victim && !newcomers.waiting.empty()) {
      auto oldest = newcomers.waiting.begin();
      victim = oldest->second.lock();
      newcomers.waiting.erase(oldest);
      if (victim) victim->MarkYielding();
    }
  }
  if (!victim) return false;
  asio::post(victim->executor(), [victim] { victim->Yield(); });
  ++yieldedSinceLog_;
  LogCap();
  return true;
}

// One line at most every 10 s while the cap is reached.
void PatchServer::Impl::LogCap() {
  if (Clock::now() - lastCapLog_ < std::chrono::seconds(10)) return;
  lastCapLog_ = Clock::now();
  LogLine("connection cap of " + std::to_string(options_.maxConnections) +
          " reached: " + std::to_string(yieldedSinceLog_) +
          " connection(s) without a whole request closed for newer ones, " +
          std::to_string(refusedSinceLog_) + " new one(s) refused (all others had sent requests)");
  yieldedSinceLog_ = 0;
  refusedSinceLog_ = 0;
}

void PatchServer::Impl::WatchSignals() {
  signals_.async_wait([this](const asio::error_code& e, int signal) {
    if (e) return;
    if (signal == SIGHUP) {
      // Loading a large release takes a while: do it beside the serving threads.
      if (reloading_.exchange(true)) {
        LogLine("SIGHUP ignored: a reload is running");
      } else {
        LogLine("reloading the release (SIGHUP)");
        if (reloadThread_.joinable()) reloadThread_.join();
        reloadThread_ = std::thread([this] { Reload(); });
      }
      WatchSignals();
      return;
    }
    LogLine(signal == SIGTERM ? "stopping (SIGTERM)" : "stopping (SIGINT)");
    StopOnContext();
  });
}

void PatchServer::Impl::Reload() {
  std::shared_ptr<const ServedRelease> fresh;
  if (options_.reload) fresh = options_.reload();
  if (fresh) {
    // A form that vanished is far more often a list file in the middle of a copy than a form
    // retired on purpose; serving nothing for it would tell every launcher it is current.
    std::shared_ptr<const ServedRelease> served = CurrentRelease();
    std::string missing;
    for (const std::string& name : served ? served->FormNames() : std::vector<std::string>()) {
      if (!fresh->HasForm(name)) missing += (missing.empty() ? "" : ", ") + name;
    }
    if (!missing.empty()) {
      LogLine("reload refused: the new release lacks the application name form(s) " + missing +
              " served until now (a release list missing?); restart the server to retire a form");
      fresh.reset();
    }
  }
  if (fresh) {
    const size_t forms = fresh->FormCount();
    SetRelease(std::move(fresh));
    LogLine("release reloaded: " + std::to_string(forms) + " application name form(s)");
  } else {
    LogLine("reload failed; still serving the release loaded before");
  }
  reloading_.store(false);
}

void PatchServer::Impl::StopOnContext() {
  stopping_ = true;
  asio::error_code ec;
  for (auto& acceptor : acceptors_) acceptor->close(ec);
  for (auto& timer : retryTimers_) timer->cancel();
  signals_.cancel(ec);
  io_.stop();
}

void PatchServer::Impl::Run() {
  auto body = [this] {
    while (!io_.stopped()) {
      try {
        io_.run();
      } catch (const std::exception& e) {
        LogLine(std::string("handler failed: ") + e.what());
      }
    }
  };
  std::vector<std::thread> extra;
  for (int i = 1; i < options_.threads; ++i) extra.emplace_back(body);
  body();
  for (std::thread& t : extra) t.join();
  if (reloadThread_.joinable()) reloadThread_.join();
}

PatchServer::PatchServer(PatchServerOptions options, std::shared_ptr<const ServedRelease> release)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(release))) {}
PatchServer::~PatchServer() = default;
bool PatchServer::Start(std::string& error) { return impl_->Start(error); }
std::vector<uint16_t> PatchServer::BoundPorts() const { return impl_->ports; }
void PatchServer::Run() { impl_->Run(); }
void PatchServer::Stop() { impl_->Stop(); }
void PatchServer::SetRelease(std::shared_ptr<const ServedRelease> release) {
  impl_->SetRelease(std::move(release));
}
std::shared_ptr<const ServedRelease> PatchServer::CurrentRelease() const {
  return impl_->CurrentRelease();
}
size_t PatchServer::OpenConnections() const { return impl_->open.load(); }
size_t PatchServer::BufferedRequestBytes() const { return impl_->budget.Total(); }

}  // namespace server

// Load generator for the patch server comparison (run by bench_patchd.sh).
//
//   bench_patchd dump  --port P --out DIR              the three replies of one launcher session
//   bench_patchd patchd --port P [--sessions N] [--concurrency C]
//   bench_patchd http   --port P [--sessions N] [--concurrency C]
//   bench_patchd http-keepalive --port P [--sessions N] [--concurrency C]
//
// A launcher session is one connection to the patch server carrying the three QUERY requests of
// a patch-info run (DEMO_TOOLS 3, DEMO 12, DEMO_LOCAL 1), each answered before the next is sent.
// The http mode fetches the same three reply bodies from a web server, one new connection per
// request (/q1, /q2, /q3); the http-keepalive mode sends the three over one connection, as the
// launcher does to the patch server. Every reply is compared with the expected bytes. Prints one
// line:
// "<mode> sessions=N concurrency=C seconds=S sessions_per_second=R errors=E".
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using asio::ip::tcp;

namespace {

const char* const kRequests[3] = {"QUERY DEMO_TOOLS 3\n\n", "QUERY DEMO 12\n\n",
                                  "QUERY DEMO_LOCAL 1\n\n"};

struct Load {
  asio::io_context io;
  tcp::endpoint endpoint;
  bool http = false;
  bool keepAlive = false;
  std::vector<std::string> expected;  // the three replies
  int total = 0;
  int started = 0;
  int finished = 0;
  int errors = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Load& load) : load_(load), socket_(load.io) {}

  void Start() { Connect(); }

 private:
  void Connect() {
    auto self = shared_from_this();
    socket_ = tcp::socket(load_.io);
    socket_.async_connect(load_.endpoint, [self](const asio::error_code& ec) {
      if (ec) return self->Fail();
      asio::error_code ignored;
      self->socket_.set_option(tcp::no_delay(true), ignored);
      self->Send();
    });
  }

  void Send() {
    if (load_.http) {
      request_ = "GET /q" + std::to_string(step_ + 1) +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " +
                 (load_.keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
    } else {
      request_ = kRequests[step_];
    }
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(request_), [self](const asio::error_code& ec, size_t) {
      if (ec) return self->Fail();
      self->received_.clear();
      self->Receive();
    });
  }

  void Receive() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(chunk_), [self](const asio::error_code& ec, size_t n) {
      self->received_.append(self->chunk_, n);
      const std::string& want = self->load_.expected[self->step_];
      if (self->load_.http && self->load_.keepAlive) {
        if (ec) return self->Fail();
        size_t body = self->received_.find("\r\n\r\n");
        if (body == std::string::npos) return self->Receive();
        if (self->received_.size() < body + 4 + want.size()) return self->Receive();
        if (self->received_.compare(0, 12, "HTTP/1.1 200") != 0 ||
            self->received_.substr(body + 4) != want)
          return self->Fail();
        return self->Next();
      }
      if (self->load_.http) {
        if (!ec) return self->Receive();  // until the server closes
        if (ec != asio::error::eof) return self->Fail();
        size_t body = self->received_.find("\r\n\r\n");
        if (self->received_.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos ||
            self->received_.substr(body + 4) != want)
          return self->Fail();
        return self->Next();
      }
      if (ec) return self->Fail();
      if (self->received_.size() < want.size()) return self->Receive();
      if (self->received_ != want) return self->Fail();
      self->Next();
    });
  }

  void Next() {
    ++step_;
    if (step_ == 3) return Done(false);
    if (load_.http && !load_.keepAlive) return Connect();
    Send();
  }

  void Fail() { Done(true); }

  void Done(bool failed) {
    asio::error_code ignored;
    socket_.close(ignored);
    if (failed) ++load_.errors;
    ++load_.finished;
    if (load_.started < load_.total) {
      ++load_.started;
      std::make_shared<Session>(load_)->Start();
    }
  }

  Load& load_;
  tcp::socket socket_;
  int step_ = 0;
  std::string request_;
  std::string received_;
  char chunk_[16384];
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One launcher session done synchronously: the three replies.
bool Dump(const tcp::endpoint& endpoint, const std::string& out) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::error_code ec;
  socket.connect(endpoint, ec);
  if (ec) return false;
  for (int i = 0; i < 3; ++i) {
    asio::write(socket, asio::buffer(std::string(kRequests[i])), ec);
    std::string reply;
    char buf[65536];
    while (!ec && reply.find("\n\n") == std::string::npos) {
      size_t n = socket.read_some(asio::buffer(buf), ec);
      reply.append(buf, n);
    }
    if (ec) return false;
    std::ofstream(out + "/q" + std::to_string(i + 1), std::ios::binary) << reply;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_patchd dump|patchd|http --port P [...]\n");
    return 2;
  }
  std::string mode = argv[1], out;
  int port = 0, sessions = 20000, concurrency = 1000;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--port") port = std::atoi(argv[i + 1]);
    if (key == "--sessions") sessions = std::atoi(argv[i + 1]);
    if (key == "--concurrency") concurrency = std::atoi(argv[i + 1]);
    if (key == "--out") out = argv[i + 1];
    if (key == "--replies") out = argv[i + 1];
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  if (mode == "dump") return Dump(endpoint, out) ? 0 : 1;

  Load load;
  load.endpoint = endpoint;
  load.http = mode == "http" || mode == "http-keepalive";
  load.keepAlive = mode == "http-keepalive";
  for (int i = 1; i <= 3; ++i) load.expected.push_back(ReadWhole(out + "/q" + std::to_string(i)));
  load.total = sessions;
  auto begin = std::chrono::steady_clock::now();
  for (; load.started < concurrency && load.started < load.total; ++load.started) {
    std::make_shared<Session>(load)->Start();
  }
  load.io.run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%s sessions=%d concurrency=%d seconds=%.3f sessions_per_second=%.1f errors=%d\n",
              mode.c_str(), load.finished, concurrency, seconds, load.finished / seconds,
              load.errors);
  return load.errors == 0 ? 0 : 1;
}

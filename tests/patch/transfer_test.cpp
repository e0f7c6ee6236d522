#include "patch/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "patch/url_scheme.h"
#include "platform/fault_env.h"
#include "tests/support/scripted_peer.h"
#ifndef _WIN32
#include "tests/support/stalled_network.h"
#endif

using namespace patch;

namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(EscapeUrlPath, Cases) {
  const EscapeCase cases[] = {
      {"base/a b.bin", "base/a%20b.bin"},
      {"/p/x:y z.bin", "/p/x%3Ay%20z.bin"},
      {"/Data/Keep_this-one.v2!*", "/Data/Keep_this-one.v2!*"},
      {"\"#$%&'()+,:;<=>?@[\\]^`{|}~",
       "%22%23%24%25%26%27%28%29%2B%2C%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E"},
      {"\x01\x1F\x7F", "%01%1F%7F"},
      {"\x80\xC3\xA9\xFF", "%80%C3%A9%FF"},
      {"100%", "100%25"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EscapeUrlPath(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(CreateTransfer, MarkersAndTheDefaultScheme) {
  // HTTP objects connect on their first request, so no server is needed to make them.
  auto marked = CreateTransfer(platform::Env::Default(), "'http'mirror1");
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->GetScheme(), MirrorTransfer::kSchemeHttp);
  EXPECT_EQ(marked->GetHost(), "mirror1");
  EXPECT_EQ(marked->GetPort(), 80);
  EXPECT_NE(dynamic_cast<HttpTransfer*>(marked.get()), nullptr);

  auto bare = CreateTransfer(platform::Env::Default(), "mirror1", "http://");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->GetHost(), "mirror1");
  EXPECT_EQ(bare->GetPort(), 80);

  auto full = CreateTransfer(platform::Env::Default(), "'http'fetch:s%3Acret@mirror2:8080");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->GetHost(), "mirror2");
  EXPECT_EQ(full->GetPort(), 8080);
  EXPECT_EQ(full->GetUser(), "fetch");
}

TEST(CreateTransfer, HttpsMarkerGivesATlsSession) {
  for (const std::string text : {"'https'mirror1/patch", "https://mirror1"}) {
    auto tls = CreateTransfer(platform::Env::Default(), text.substr(0, text.find("/patch")));
    ASSERT_NE(tls, nullptr) << text;
    auto* http = dynamic_cast<HttpTransfer*>(tls.get());
    ASSERT_NE(http, nullptr) << text;
    EXPECT_TRUE(http->IsTls()) << text;
    EXPECT_EQ(tls->GetPort(), 443) << text;
    EXPECT_EQ(tls->GetHost(), "mirror1") << text;
  }
  auto plain = CreateTransfer(platform::Env::Default(), "'http'mirror1");
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(dynamic_cast<HttpTransfer&>(*plain).IsTls());
}

TEST(CreateTransfer, OtherSchemesAndBadTextsGiveNothing) {
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "sftp://mirror1"), nullptr);
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "mirror1", "ldap://"), nullptr);
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "file:///etc/passwd"), nullptr);
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "gopher://mirror1"), nullptr);
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), ""), nullptr);
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "'http'"), nullptr);
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "'http'mirror1:99999"), nullptr);
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "'http'mirror1:80x"), nullptr);
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "'http'[::1"), nullptr);
  // An unknown marker is no marker: the text gets the default scheme and is then no host name.
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "'gopher'127.0.0.2"), nullptr);
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "'http'mir ror1"), nullptr);
}

// The host texts' parts as the server list writes them: ports, logins with escaped bytes, IPv6
// literals, paths after the host.
TEST(CreateTransfer, PartsOfTheHostText) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* user;
  };
  const Case cases[] = {
      {"'http'mirror1:", "mirror1", 80, ""},
      {"'http'mirror1:8080/patch/base?x#y", "mirror1", 8080, ""},
      {"HTTP://mirror1", "mirror1", 80, ""},
      {"'http'[::1]:8081", "[::1]", 8081, ""},
      {"'http'a%20b:p%40ss@mirror3", "mirror3", 80, "a b"},
      {"'http'fetch@mirror4:81", "mirror4", 81, "fetch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto transfer = CreateTransfer(platform::Env::Default(), c.text);
    ASSERT_NE(transfer, nullptr);
    EXPECT_EQ(transfer->GetHost(), c.host);
    EXPECT_EQ(transfer->GetPort(), c.port);
    EXPECT_EQ(transfer->GetUser(), c.user);
  }
}

TEST(CreateTransfer, LongHostIsCut) {
  const std::string label(60, 'a');
  const std::string host = label + "." + label + "." + label + "." + label + "." + label;  // 304
  auto transfer = CreateTransfer(platform::Env::Default(), "'http'" + host);
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->GetHost(), host.substr(0, 255));
}

// The controller's switch to "ftp://" makes bare server texts FTP: with no FTP server on the
// port, the login fails and there is no transfer object, while HTTP makes one.
TEST(CreateTransfer, DefaultSchemeFollowsTheSetting) {
  const std::string text = "127.0.0.1:" + std::to_string(test_support::ClosedPort());

  EXPECT_EQ(DefaultUrlScheme(), "http://");
  EXPECT_NE(CreateTransfer(platform::Env::Default(), text), nullptr);
  SetDefaultUrlScheme("ftp://");
  EXPECT_EQ(DefaultUrlScheme(), "ftp://");
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), text), nullptr);
  SetDefaultUrlScheme("http://");
}

TEST(SinkReserveSize, ClampsTheAnnouncedSize) {
  EXPECT_EQ(SinkReserveSize(-5), 0u);
  EXPECT_EQ(SinkReserveSize(0), 0u);
  EXPECT_EQ(SinkReserveSize(300), 300u);
  EXPECT_EQ(SinkReserveSize(int64_t{1} << 40), kSinkReserveLimit);
}

}  // namespace

// ---- cancel ----

namespace {

// A sink that takes everything and never asks to stop: only the transfer's own flag can.
struct TakingSink : DownloadSink {
  bool Write(const void*, int) override { return true; }
};

struct Attempt {
  std::unique_ptr<MirrorTransfer> transfer;
  FetchResult answer;
  std::chrono::steady_clock::duration took{};
};

// Makes a transfer of `text` and fetches one file while another thread raises the cancel flag
// once `beforeCancel` returns; the time taken covers both.
Attempt AttemptCancelled(platform::Env& env, const std::string& text,
                         const std::function<void()>& beforeCancel) {
  Attempt out;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    beforeCancel();
    cancel = true;
  });
  const auto began = std::chrono::steady_clock::now();
  out.transfer = CreateTransfer(env, text, &cancel);
  if (out.transfer != nullptr) {
    TakingSink sink;
    out.answer = out.transfer->Fetch("/x.bin", &sink, nullptr);
    out.transfer->SetCancelFlag(nullptr);  // the flag ends here
  }
  out.took = std::chrono::steady_clock::now() - began;
  canceller.join();
  return out;
}

struct CancelCase {
  const char* name;
  const char* marker;  // "'http'" or "'ftp'"
  bool slowLookup;     // else: a connect that hangs
};

}  // namespace

// A download run that is cancelled must not wait for a mirror whose connect or name lookup
// hangs: neither in an HTTP request nor in the FTP login that making the transfer performs.
TEST(TransferCancel, EndsAHangingConnectOrLookupAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "the hanging listener and the held name lookup of tests/support are POSIX "
                  "sockets; TransferCancel.EndsARequestOrLoginTheServerNeverAnswers covers the "
                  "cancel of a blocked WinINet call";
#else
  const CancelCase cases[] = {
      {"http, connect", "'http'", false},
      {"http, lookup", "'http'", true},
      {"ftp, connect", "'ftp'", false},
      {"ftp, lookup", "'ftp'", true},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::StalledListener stalled;
    ASSERT_TRUE(stalled.Hangs());
    platform::FaultEnv env;
    std::unique_ptr<test_support::ScopedSlowNameLookup> lookup;
    if (c.slowLookup) lookup = std::make_unique<test_support::ScopedSlowNameLookup>(env);
    const std::string host = c.slowLookup ? "mirror.test" : "127.0.0.1";
    const std::string text = c.marker + host + ":" + std::to_string(stalled.port());

    const auto [transfer, answer, took] = AttemptCancelled(env, text, [&] {
      if (lookup) {
        lookup->WaitStarted();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });

    if (std::string(c.marker) == "'ftp'") {
      EXPECT_EQ(transfer, nullptr);  // the login never happened
    } else {
      ASSERT_NE(transfer, nullptr);
      EXPECT_EQ(answer.status.kind(), platform::StatusKind::Cancelled);
      EXPECT_EQ(answer.received, 0);
      EXPECT_EQ(DownloadCode(answer), 0);  // nothing taken, as a refused piece stops it
    }
    // Far below libcurl's 30 s connect limit and the kernel's two minutes.
    EXPECT_LT(took, std::chrono::seconds(5));
    if (lookup) {
      EXPECT_EQ(lookup->Ended(), 0);
    }
  }
#endif
}

// The same for a server that takes the connection and then never answers: the request waits for
// a status line, the FTP login for the greeting. Each engine blocks inside its client there.
TEST(TransferCancel, EndsARequestOrLoginTheServerNeverAnswers) {
  using test_support::ScriptedPeer;
  for (const bool ftp : {false, true}) {
    SCOPED_TRACE(ftp ? "ftp login" : "http request");
    ScriptedPeer peer(ftp ? std::vector<ScriptedPeer::Step>{ScriptedPeer::WaitClose()}
                          : std::vector<ScriptedPeer::Step>{ScriptedPeer::ReadUntil("\r\n\r\n"),
                                                            ScriptedPeer::WaitClose()});
    const std::string text =
        std::string(ftp ? "'ftp'" : "'http'") + "127.0.0.1:" + std::to_string(peer.port());
    const auto [transfer, answer, took] = AttemptCancelled(platform::Env::Default(), text, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    if (ftp) {
      EXPECT_EQ(transfer, nullptr);
    } else {
      ASSERT_NE(transfer, nullptr);
      EXPECT_EQ(answer.status.kind(), platform::StatusKind::Cancelled);
      EXPECT_EQ(answer.received, 0);
    }
    // Far below the 30 s connect and 60 s stall limits.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

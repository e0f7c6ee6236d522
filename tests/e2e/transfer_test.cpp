#ifndef _WIN32
#include <curl/curl.h>
#endif
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "patch/checksum.h"
#include "patch/connection.h"
#include "patch/transfer.h"
#include "tests/e2e/transfer_servers.h"
#include "tests/support/scripted_peer.h"
#ifdef _WIN32
#include "platform/internet_session.h"
#endif

using namespace patch;

namespace {

// The engines' own codes for the failures the tests provoke.
#ifdef _WIN32
constexpr long kFileMissing = platform::kInternetExtendedError;  // the FTP server's 550
constexpr long kCannotConnect = platform::kInternetCannotConnect;
constexpr int kRefusedErrno = static_cast<int>(platform::kInternetCannotConnect);
constexpr long kBodyCutShort = platform::kInternetConnectionAborted;
constexpr int kBodyCutShortErrno = static_cast<int>(platform::kInternetConnectionAborted);
constexpr long kNoStatusLine = 12152;            // ERROR_HTTP_INVALID_SERVER_RESPONSE
constexpr const char* kPassiveCommand = "PASV";  // WinINet asks for the IPv4 form
#else
constexpr long kFileMissing = CURLE_REMOTE_FILE_NOT_FOUND;
constexpr long kCannotConnect = CURLE_COULDNT_CONNECT;
constexpr int kRefusedErrno = ECONNREFUSED;
constexpr long kBodyCutShort = CURLE_PARTIAL_FILE;
constexpr int kBodyCutShortErrno = 0;
constexpr long kNoStatusLine = CURLE_GOT_NOTHING;
constexpr const char* kPassiveCommand = "EPSV";
#endif

// Keeps what arrives, like the download run's sink: a queue reserved from the announced size
// and a running checksum. Optionally refuses the piece with index `refuseAt`.
class CollectingSink : public DownloadSink {
 public:
  explicit CollectingSink(int64_t announced = 0, int refuseAt = -1) : refuseAt_(refuseAt) {
    queue.Alloc(nullptr, 8192);
    const size_t reserve = SinkReserveSize(announced);
    if (reserve > queue.GetCapacity()) queue.SetCapacity(reserve);
  }
  bool Write(const void* data, int size) override {
    pieces.push_back(size);
    if (cancelAfterFirstPiece) cancelled = true;
    if (static_cast<int>(pieces.size()) - 1 == refuseAt_) return false;
    sum = ChecksumAdd(sum, data, static_cast<size_t>(size));
    return queue.Push(data, static_cast<size_t>(size)) == static_cast<size_t>(size);
  }
  bool IsCancelled() override { return cancelled; }
  std::string Bytes() {
    return std::string(reinterpret_cast<char*>(queue.GetBuffer()), queue.GetSize());
  }

  PlainQueue queue;
  std::vector<int> pieces;
  uint32_t sum = 0;
  bool cancelled = false;
  bool cancelAfterFirstPiece = false;

 private:
  int refuseAt_;
};

// Each case runs against every kind of download server: python's and the ones operators run.
class TransferE2E : public testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    if (const char* reason = WindowsSkipReason(GetParam())) GTEST_SKIP() << reason;
    ASSERT_FALSE(dir.path().empty());
    server = StartServer(GetParam(), dir.path());
    ASSERT_NE(server->port(), 0) << server->StartError();
  }
  bool Http() const { return IsHttp(GetParam()); }
  std::string ServerText() const {
    return std::string(Http() ? "'http'" : "'ftp'") + "127.0.0.1:" + std::to_string(server->port());
  }
  std::unique_ptr<MirrorTransfer> Connect() {
    auto transfer = CreateTransfer(platform::Env::Default(), ServerText());
    EXPECT_NE(transfer, nullptr) << server->Log();
    return transfer;
  }

  test_support::TempDir dir;
  std::unique_ptr<DownloadServer> server;
};

TEST_P(TransferE2E, FilesOfZeroOneAndFiftyMegabytesArriveIntact) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"patch/13/empty.bin", ""},
      {"patch/13/one.bin", "\xA5"},
      {"patch/13/big.bin", RandomBytes(50u << 20, 7)},
  };
  for (const auto& [name, content] : files) dir.Write(name, content);
  auto transfer = Connect();
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->GetScheme(),
            Http() ? MirrorTransfer::kSchemeHttp : MirrorTransfer::kSchemeFtp);
  for (const auto& [name, content] : files) {
    CollectingSink sink(static_cast<int64_t>(content.size()));
    std::string sent;
    const int result = transfer->Download("/" + name, &sink, &sent);
    EXPECT_EQ(result, static_cast<int>(content.size()))
        << name << " last error " << transfer->GetLastError();
    EXPECT_EQ(sent, "/" + name);
    EXPECT_TRUE(sink.Bytes() == content) << name;
    EXPECT_EQ(ChecksumText(sink.sum), MakeChecksum(content.data(), content.size())) << name;
  }
  if (!Http()) {
    // Passive, binary, and the path as given.
    const std::string command = server->ftpWords().command;
    EXPECT_EQ(server->WaitForCount(command + "RETR /patch/13/big.bin", 1), 1) << server->Log();
    const std::string log = server->Log();
    EXPECT_NE(log.find(command + kPassiveCommand), std::string::npos);
    EXPECT_NE(log.find(command + "TYPE I"), std::string::npos);
    EXPECT_EQ(log.find(command + "PORT"), std::string::npos);
    EXPECT_EQ(log.find(command + "EPRT"), std::string::npos);
  }
}

TEST_P(TransferE2E, ManyFilesFromOneHostUseOneConnection) {
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) {
    contents.push_back(RandomBytes(1000 + i * 37, i));
    dir.Write("f/" + std::to_string(i) + ".bin", contents.back());
  }
  auto transfer = Connect();
  ASSERT_NE(transfer, nullptr);
  for (int i = 0; i < 40; ++i) {
    CollectingSink sink;
    ASSERT_EQ(transfer->Download("/f/" + std::to_string(i) + ".bin", &sink, nullptr),
              static_cast<int>(contents[i].size()));
    EXPECT_TRUE(sink.Bytes() == contents[i]);
  }
  if (Http()) {
    EXPECT_EQ(transfer->GetConnectionCount(), 1);
  } else {
    // FTP data connections count too: the control connection plus one per file.
    EXPECT_EQ(transfer->GetConnectionCount(), 1 + 40);
    // The server's own view: one control connection, one login, forty retrievals.
    const FtpLogWords words = server->ftpWords();
    EXPECT_EQ(server->WaitForCount(words.fileSent, 40), 40) << server->Log();
    EXPECT_EQ(server->WaitForCount(words.sessionOpened, 1), 1);
    EXPECT_EQ(server->WaitForCount(words.loggedIn, 1), 1);
  }
}

TEST_P(TransferE2E, NamesWithBlanksAndColons) {
  const std::string content = RandomBytes(3000, 3);
  dir.Write("base/a b:c.bin", content);
  auto transfer = Connect();
  ASSERT_NE(transfer, nullptr);
  CollectingSink sink;
  std::string sent;
  EXPECT_EQ(transfer->Download("/base/a b:c.bin", &sink, &sent), 3000);
  EXPECT_TRUE(sink.Bytes() == content);
  // HTTP puts the escaped path on the wire; FTP names the file as it is.
  EXPECT_EQ(sent, Http() ? "/base/a%20b%3Ac.bin" : "/base/a b:c.bin");
}

TEST_P(TransferE2E, MissingFileFailsAndTheNextFileStillArrives) {
  dir.Write("here.bin", "present");
  auto transfer = Connect();
  ASSERT_NE(transfer, nullptr);
  CollectingSink missing;
  const FetchResult result = transfer->Fetch("/not/there.bin", &missing, nullptr);
  EXPECT_EQ(result.status.kind(), platform::StatusKind::NotFound);
  EXPECT_EQ(result.status.subject(), "127.0.0.1:" + std::to_string(server->port()));
  if (Http()) {
    EXPECT_EQ(result.replyCode, 404);
    EXPECT_EQ(DownloadCode(result), -4);
  } else {
    EXPECT_EQ(result.engineCode, kFileMissing);
    EXPECT_EQ(DownloadCode(result), -1);
  }
  EXPECT_TRUE(missing.pieces.empty());  // the error page never reaches the sink
  // The older form the runs read: the code and the number logged with it.
  CollectingSink again;
  EXPECT_EQ(transfer->Download("/not/there.bin", &again, nullptr), Http() ? -4 : -1);
  EXPECT_EQ(transfer->GetLastError(), Http() ? 404u : static_cast<uint32_t>(kFileMissing));

  CollectingSink sink;
  EXPECT_EQ(transfer->Download("/here.bin", &sink, nullptr), 7);
  EXPECT_EQ(sink.Bytes(), "present");
}

TEST_P(TransferE2E, SinkRefusingTheSecondPieceStopsWithBothPiecesCounted) {
  const std::string content = RandomBytes(8u << 20, 11);
  dir.Write("big.bin", content);
  dir.Write("after.bin", "next");
  auto transfer = Connect();
  ASSERT_NE(transfer, nullptr);
  CollectingSink sink(static_cast<int64_t>(content.size()), /*refuseAt=*/1);
  const int result = transfer->Download("/big.bin", &sink, nullptr);
  ASSERT_EQ(sink.pieces.size(), 2u);
  EXPECT_EQ(result, sink.pieces[0] + sink.pieces[1]);
  EXPECT_LT(result, static_cast<int>(content.size()));
  EXPECT_EQ(sink.queue.GetSize(), static_cast<size_t>(sink.pieces[0]));

  // The stopped transfer leaves the object usable.
  CollectingSink next;
  EXPECT_EQ(transfer->Download("/after.bin", &next, nullptr), 4);
  EXPECT_EQ(next.Bytes(), "next");
}

std::string KindTestName(const testing::TestParamInfo<ServerKind>& info) {
  return KindName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Servers, TransferE2E,
                         testing::Values(ServerKind::PythonHttp, ServerKind::Nginx,
                                         ServerKind::Pyftpdlib, ServerKind::Vsftpd),
                         KindTestName);

class TransferE2EFtp : public testing::TestWithParam<ServerKind> {};

TEST_P(TransferE2EFtp, WrongLoginOrNoServerGivesNoTransferObject) {
  if (const char* reason = WindowsSkipReason(GetParam())) GTEST_SKIP() << reason;
  test_support::TempDir dir;
  auto server = StartServer(GetParam(), dir.path());
  ASSERT_NE(server->port(), 0) << server->StartError();
  const std::string port = std::to_string(server->port());
  EXPECT_NE(CreateTransfer(platform::Env::Default(), "'ftp'127.0.0.1:" + port), nullptr);
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "'ftp'bob:secret@127.0.0.1:" + port),
            nullptr);  // anonymous only
  server.reset();
  EXPECT_EQ(CreateTransfer(platform::Env::Default(), "'ftp'127.0.0.1:" + port), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Servers, TransferE2EFtp,
                         testing::Values(ServerKind::Pyftpdlib, ServerKind::Vsftpd), KindTestName);

// Peers that misbehave in ways no real server does: each reads the request and then sends its
// answer; a stalling one then stays silent until the client gives up the connection.
using test_support::ScriptedPeer;

std::vector<ScriptedPeer::Step> HttpAnswer(std::string answer, bool stall = false) {
  return {ScriptedPeer::ReadUntil("\r\n\r\n"), ScriptedPeer::Send(std::move(answer)),
          stall ? ScriptedPeer::WaitClose() : ScriptedPeer::Close()};
}

std::string ServerText(const ScriptedPeer& peer) {
  return "'http'127.0.0.1:" + std::to_string(peer.port());
}

struct HttpFailureCase {
  const char* name;
  const char* answer;  // what the peer sends after the request; null: no server at the port
  platform::StatusKind kind;
  int error;  // errno of the failing socket call; 0: the failure was the answer's
  FetchResult::Step step;
  long engineCode;
  int downloadCode;
  const char* bytes;  // what reached the sink
};

TEST(TransferE2EHttp, FailuresCarryTheirKindStepAndPeer) {
  using platform::StatusKind;
  using Step = FetchResult::Step;
  const HttpFailureCase cases[] = {
      {"no server", nullptr, StatusKind::Network, kRefusedErrno, Step::Connect, kCannotConnect, -2,
       ""},
      {"closed without a status line", "", StatusKind::BadData, 0, Step::Reply, kNoStatusLine, -3,
       ""},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
       StatusKind::Network, kBodyCutShortErrno, Step::Body, kBodyCutShort, -1, "0123456789"},
      {"refused with 503", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy",
       StatusKind::Refused, 0, Step::Status, 0, -4, ""},
  };
  for (const HttpFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScriptedPeer> peer;
    int port = test_support::ClosedPort();
    if (c.answer != nullptr) {
      peer = std::make_unique<ScriptedPeer>(HttpAnswer(c.answer));
      port = peer->port();
    }
    auto transfer =
        CreateTransfer(platform::Env::Default(), "'http'127.0.0.1:" + std::to_string(port));
    ASSERT_NE(transfer, nullptr);  // HTTP connects on the first request
    CollectingSink sink;
    const FetchResult result = transfer->Fetch("/a.bin", &sink, nullptr);
    EXPECT_EQ(result.status.kind(), c.kind);
    EXPECT_EQ(result.status.error(), platform::ErrnoError(c.error));
    EXPECT_EQ(result.status.subject(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(result.failedStep, c.step);
    EXPECT_EQ(result.engineCode, c.engineCode);
    EXPECT_EQ(DownloadCode(result), c.downloadCode);
    EXPECT_EQ(sink.Bytes(), c.bytes);
  }
}

TEST(TransferE2EHttp, CancelStopsAStalledTransfer) {
  // The peer sends a status and part of the body, then nothing more, without closing.
  ScriptedPeer peer(
      HttpAnswer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n01234", /*stall=*/true));
  auto transfer = CreateTransfer(platform::Env::Default(), ServerText(peer));
  ASSERT_NE(transfer, nullptr);
  CollectingSink sink;
  sink.cancelAfterFirstPiece = true;
  // Without the cancel the stall would end only after 60 s, as a failure.
  const FetchResult result = transfer->Fetch("/a.bin", &sink, nullptr);
  EXPECT_EQ(result.status.kind(), platform::StatusKind::Cancelled);
  EXPECT_EQ(result.received, 5);
  EXPECT_EQ(DownloadCode(result), 5);  // the bytes that came, as a refusal
}

}  // namespace

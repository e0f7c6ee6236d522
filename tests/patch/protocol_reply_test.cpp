// Reading replies from a scripted peer: split replies, drops, stalls, cancellation and the
// check-list reply in its forms.
#include <gtest/gtest.h>

#include "patch/connection.h"
#include "patch/update_scanner.h"
#include "platform/fault_env.h"
#include "storage/compressed_block.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/system_network.h"
#include "tests/support/wait.h"

using namespace patch;

using namespace scanner_test;
using Peer = ScriptedPeer;

namespace {

// Each test makes its own scanner with a chosen idle limit and talks to a ScriptedPeer over a real
// local connection.
class ReplyTest : public ::testing::Test {
 protected:
  // Connects a fresh connection to the peer; the scanner starts in a busy state as in a run.
  void Connect(ScriptedPeer& peer) {
    // Initialize is called before Connect. The assertion stops the test if the connection to the
    // peer's port fails.
    connection.Initialize();
    ASSERT_TRUE(connection.Connect(SocketAddress("127.0.0.1", peer.port())).ok());
  }
  // This replaces any earlier scanner, so a test can change the idle limit midway. Beginning in
  // STATE_QUERYING lets tests tell a state that is left alone from a switch to STATE_ERROR.
  void UseScanner(uint32_t idleLimitMs) {
    scanner = std::make_unique<UpdateScanner>(platform::Env::Default(),
                                              test_support::SystemNetwork(), idleLimitMs);
    scanner->SetLoggingHandler(&log);
    scanner->progress().Begin(UpdateScanner::STATE_QUERYING);
  }
  void SetUp() override { UseScanner(kReplyIdleLimitMs); }

  RecordingLog log;
  std::unique_ptr<UpdateScanner> scanner;
  PatchServerConnection connection{platform::Env::Default()};
};

}  // namespace

// The reply arrives in three pieces 60 ms apart, and the peer never closes. The returned text
// includes the closing blank line, and the state is unchanged.
TEST_F(ReplyTest, ReplySplitAcrossReadsEndsAtTheSecondLineFeed) {
  Peer peer({Peer::Expect("QUERY A 1\n\n"), Peer::Send("VERSION : 1\n"), Peer::Pause(60),
             Peer::Send("SERVER_LIST : 'http'x\n"), Peer::Pause(60), Peer::Send("\n"),
             Peer::WaitClose()});
  Connect(peer);
  // The peer keeps the connection open: the reply must end on the LF LF alone.
  EXPECT_EQ(scanner->Step().RequestQuery(connection, "A", 1),
            "VERSION : 1\nSERVER_LIST : 'http'x\n\n");
  EXPECT_EQ(scanner->GetProgress().state, UpdateScanner::STATE_QUERYING);
  // Closing lets the peer's WaitClose step finish, so Finished can report whether the whole script
  // ran.
  connection.Close();
  EXPECT_TRUE(peer.Finished()) << peer.failure();
}

// The first piece holds a zero byte. Everything after it in that piece is dropped, but the later
// "\n" piece is still added, giving "a:b\n\n".
TEST_F(ReplyTest, BytesAfterAZeroByteOfAPieceAreDropped) {
  Peer peer({Peer::Expect("file_info A x:y:\n"), Peer::Send(std::string("a:b\n\0junk", 9)),
             Peer::Pause(60), Peer::Send("\n"), Peer::WaitClose()});
  Connect(peer);
  EXPECT_EQ(scanner->Step().RequestFileInfo(connection, "A", {"x", "y"}), "a:b\n\n");
  connection.Close();
  EXPECT_TRUE(peer.Finished()) << peer.failure();
}

// An empty name list sends nothing: the peer records no bytes, the reply is empty and the state
// stays QUERYING.
TEST_F(ReplyTest, EmptyFileInfoRequestIsNotSent) {
  Peer peer({Peer::WaitClose()});
  Connect(peer);
  EXPECT_EQ(scanner->Step().RequestFileInfo(connection, "A", {}), "");
  connection.Close();
  peer.Finished();
  EXPECT_EQ(peer.received(), "");
  EXPECT_EQ(scanner->GetProgress().state, UpdateScanner::STATE_QUERYING);
}

// When the peer closes after a partial reply, the request gives an empty reply and the run ends in
// STATE_ERROR with ERROR_DISCONNECTED, logged at level 3.
TEST_F(ReplyTest, DropMidReplyEndsTheRunAsDisconnectedFromTheServer) {
  Peer peer(
      {Peer::Expect("QUERY A 1\n\n"), Peer::Send("VERSION : 1\n"), Peer::Pause(30), Peer::Close()});
  Connect(peer);
  EXPECT_EQ(scanner->Step().RequestQuery(connection, "A", 1), "");
  EXPECT_EQ(scanner->GetProgress().error, UpdateScanner::ERROR_DISCONNECTED);
  EXPECT_EQ(scanner->GetProgress().state, UpdateScanner::STATE_ERROR);
  EXPECT_TRUE(log.Has(3, "Disconnect Server.")) << log.Dump();
}

// The idle limit is read on the run's clock: with a clock that moves only by the reader's own
// waits on the socket, a stall ends just past the limit, the launcher's 60 s one included, at
// once.
TEST(ReplyIdleLimit, StallAfterAPartialReplyTimesOutJustPastTheLimit) {
  // The test runs with both a short limit and the full kReplyIdleLimitMs. The manual clock makes
  // even the long limit pass without real waiting.
  for (const uint32_t limit : {300u, kReplyIdleLimitMs}) {
    SCOPED_TRACE(limit);
    platform::FaultEnv env;
    env.UseManualClock();
    RecordingLog log;
    UpdateScanner scanner(env, test_support::SystemNetwork(), limit);
    scanner.SetLoggingHandler(&log);
    scanner.progress().Begin(UpdateScanner::STATE_QUERYING);
    // The partial reply is waiting before the read starts, so the stall is timed from its bytes.
    Peer peer({Peer::Send("VERSION : 1\n"), Peer::Expect("QUERY A 1\n\n"), Peer::WaitClose()});
    PatchServerConnection connection{env};
    connection.Initialize();
    ASSERT_TRUE(connection.Connect(SocketAddress("127.0.0.1", peer.port())).ok());
    // Waiting until the connection is readable makes sure the partial bytes are there before the
    // timed read starts.
    ASSERT_TRUE(test_support::WaitUntil([&] { return connection.IsReadable(); }));

    const uint32_t start = env.TickMs();
    EXPECT_EQ(scanner.Step().RequestQuery(connection, "A", 1), "");
    // Tick values are unsigned, so the difference stays correct even if the counter wraps.
    const uint32_t waited = env.TickMs() - start;
    // The wait must go past the limit, but by at most 2 ms.
    EXPECT_GT(waited, limit);
    EXPECT_LE(waited, limit + 2);
    EXPECT_EQ(scanner.GetProgress().error, UpdateScanner::ERROR_TIMED_OUT);
    EXPECT_EQ(scanner.GetProgress().state, UpdateScanner::STATE_ERROR);
    EXPECT_TRUE(log.Has(3, "Connection Timeout.")) << log.Dump();
    connection.Close();
    peer.Finished();
  }
}

// With a 300 ms limit, five pieces 200 ms apart keep the connection busy for about one second. No
// gap reaches the limit, so the reply "xxxxx\n\n" arrives without error.
TEST_F(ReplyTest, EveryPieceRestartsTheIdleLimit) {
  UseScanner(300);
  // 5 pieces 200 ms apart: 1 s in all, never 300 ms idle.
  std::vector<Peer::Step> script{Peer::Expect("QUERY A 1\n\n")};
  for (int i = 0; i < 5; ++i) {
    script.push_back(Peer::Send("x"));
    script.push_back(Peer::Pause(200));
  }
  script.push_back(Peer::Send("\n\n"));
  script.push_back(Peer::WaitClose());
  Peer peer(script);
  Connect(peer);
  EXPECT_EQ(scanner->Step().RequestQuery(connection, "A", 1), "xxxxx\n\n");
  EXPECT_EQ(scanner->GetProgress().error, UpdateScanner::ERROR_NONE);
  connection.Close();
  EXPECT_TRUE(peer.Finished()) << peer.failure();
}

// A peer that keeps sending and never closes the reply (a wrong port, a broken proxy) keeps the
// idle limit from firing: the list bounds end the read with error 3.
TEST_F(ReplyTest, EndlessReplyEndsAtTheListBounds) {
  std::string lines;
  // These kMaxListLines lines of "a\n" are exactly at the bound. One more "\n" makes the closing
  // LF LF.
  for (size_t i = 0; i < kMaxListLines; ++i) lines += "a\n";
  const struct {
    const char* name;
    std::string sent;
    bool accepted;
  } cases[] = {
      {"lines up to the bound, then the empty line", lines + "\n", true},
      {"one line more", lines + "a\n", false},
      {"bytes without a line feed", std::string(kMaxListBytes + 1, 'x'), false},
  };
  // A new scanner, log and connection for each case keep earlier cases' errors and log lines out
  // of its checks.
  for (const auto& c : cases) {
    UseScanner(kReplyIdleLimitMs);
    RecordingLog caseLog;
    scanner->SetLoggingHandler(&caseLog);
    Peer peer({Peer::Expect("QUERY A 1\n\n"), Peer::Send(c.sent), Peer::WaitClose()});
    PatchServerConnection conn{platform::Env::Default()};
    conn.Initialize();
    ASSERT_TRUE(conn.Connect(SocketAddress("127.0.0.1", peer.port())).ok());
    // The request is timed with a steady clock to show that the bound, not the idle limit, ended
    // the read.
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = scanner->Step().RequestQuery(conn, "A", 1);
    const auto took = std::chrono::steady_clock::now() - start;
    conn.Close();
    EXPECT_TRUE(peer.Finished()) << c.name << ": " << peer.failure();
    // Ended by the bounds, long before the idle limit could have.
    EXPECT_LT(took, std::chrono::milliseconds(kReplyIdleLimitMs / 2)) << c.name;
    if (c.accepted) {
      // An accepted reply is returned whole, including the closing blank line.
      EXPECT_EQ(reply.size(), c.sent.size()) << c.name;
      EXPECT_EQ(scanner->GetProgress().state, UpdateScanner::STATE_QUERYING) << c.name;
      EXPECT_EQ(scanner->GetProgress().error, UpdateScanner::ERROR_NONE) << c.name;
    } else {
      EXPECT_EQ(reply, "") << c.name;
      EXPECT_EQ(scanner->GetProgress().state, UpdateScanner::STATE_ERROR) << c.name;
      // Going past a bound counts as a disconnect.
      EXPECT_EQ(scanner->GetProgress().error, UpdateScanner::ERROR_DISCONNECTED) << c.name;
      bool logged = false;
      // Only the start of the log line is fixed, so the check matches a level-3 line by its
      // prefix.
      for (const LogLine& line : caseLog.lines()) {
        logged |= line.level == 3 && line.text.starts_with("Reply too large.");
      }
      EXPECT_TRUE(logged) << c.name << "\n" << caseLog.Dump();
    }
  }
}

// A second thread cancels while the reader waits for the rest of the reply. The read returns
// empty, while the state and error stay as they were and "\tUser Cancel." is logged. The next
// request also returns empty at once and logs it again.
TEST_F(ReplyTest, CancelDuringAReadLeavesStateAndError) {
  Peer peer({Peer::Expect("QUERY A 1\n\n"), Peer::Send("VERSION : 1\n"), Peer::WaitClose()});
  Connect(peer);
  std::thread canceller([this, &peer] {
    // Once the partial reply is out, the reader is waiting for the rest.
    peer.WaitForStep(2);
    scanner->RaiseCancel();
  });
  EXPECT_EQ(scanner->Step().RequestQuery(connection, "A", 1), "");
  canceller.join();
  EXPECT_EQ(scanner->GetProgress().state, UpdateScanner::STATE_QUERYING);
  EXPECT_EQ(scanner->GetProgress().error, UpdateScanner::ERROR_NONE);
  EXPECT_TRUE(log.Has(2, "\tUser Cancel.")) << log.Dump();
  // Already cancelled: the next request answers at once.
  EXPECT_EQ(scanner->Step().RequestCheckList(connection, "A", 1), "");
  EXPECT_EQ(log.Count("\tUser Cancel."), 2);
  connection.Close();
  peer.Finished();
}

// The header may split even inside one Le32 field. Version, chunk-size and decompression failures
// return empty text and are logged at level 3. The broken chunk is 13 block bytes plus "not zlib",
// 21 in all, which the log line reports.
TEST_F(ReplyTest, CheckListReplies) {
  const std::string lines = "data/a.bin:00001F3C:512\n";
  const std::string block = storage::CompressBlock(lines);
  const std::string broken = block.substr(0, 13) + "not zlib";
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string text;
    const char* logLine;
  } cases[] = {
      {"plain", {Le32(12) + Le32(int32_t(lines.size())) + lines}, lines, nullptr},
      {"plain in pieces",
       {Le32(12).substr(0, 2), Le32(12).substr(2) + Le32(int32_t(lines.size())), lines.substr(0, 5),
        lines.substr(5)},
       lines,
       nullptr},
      {"compressed", {Le32(12) + Le32(int32_t(block.size())), block}, lines, nullptr},
      {"another version",
       {Le32(11) + Le32(4) + "abcd"},
       "",
       "Check AppVersion failed. Request: 12, Receive: 11"},
      {"bad chunk size", {Le32(12) + Le32(0)}, "", "Check Chunk Size failed. ChunkSize: 0"},
      {"broken block",
       {Le32(12) + Le32(int32_t(broken.size())) + broken},
       "",
       "Check Chunk uncompress failed. ChunkSize: 21"},
  };
  for (const auto& c : cases) {
    UseScanner(kReplyIdleLimitMs);
    // UseScanner began QUERYING, so the check-list state is set afterwards. The state check below
    // then shows that these failures leave it in place.
    scanner->progress().Begin(UpdateScanner::STATE_CHECK_QUERYING);
    std::vector<Peer::Step> script{Peer::Expect("check_list DEMO 12\n")};
    for (const std::string& piece : c.pieces) {
      script.push_back(Peer::Send(piece));
      // A pause after each piece keeps the pieces apart, so the reader has to join partial headers
      // and chunks.
      script.push_back(Peer::Pause(30));
    }
    script.push_back(Peer::WaitClose());
    Peer peer(script);
    PatchServerConnection conn{platform::Env::Default()};
    conn.Initialize();
    ASSERT_TRUE(conn.Connect(SocketAddress("127.0.0.1", peer.port())).ok());
    EXPECT_EQ(scanner->Step().RequestCheckList(conn, "DEMO", 12), c.text) << c.name;
    // None of these is a run failure.
    EXPECT_EQ(scanner->GetProgress().state, UpdateScanner::STATE_CHECK_QUERYING) << c.name;
    EXPECT_EQ(scanner->GetProgress().error, UpdateScanner::ERROR_NONE) << c.name;
    if (c.logLine) {
      EXPECT_TRUE(log.Has(3, c.logLine)) << c.name << "\n" << log.Dump();
    }
    conn.Close();
    EXPECT_TRUE(peer.Finished()) << c.name << ": " << peer.failure();
  }
}

// Unlike the failures above, a drop and a stall end the run. A close after 3 of 100 announced
// bytes gives ERROR_DISCONNECTED. A lone version field followed by a 200 ms stall gives
// ERROR_TIMED_OUT and STATE_ERROR.
TEST_F(ReplyTest, CheckListDropAndStall) {
  {
    Peer peer(
        {Peer::Expect("check_list A 1\n"), Peer::Send(Le32(1) + Le32(100) + "abc"), Peer::Close()});
    Connect(peer);
    EXPECT_EQ(scanner->Step().RequestCheckList(connection, "A", 1), "");
    EXPECT_EQ(scanner->GetProgress().error, UpdateScanner::ERROR_DISCONNECTED);
    peer.Finished();
  }
  // The fixture's connection was used by the first block, so a new connection and a scanner with a
  // 200 ms limit are made.
  UseScanner(200);
  Peer peer({Peer::Expect("check_list A 1\n"), Peer::Send(Le32(1)), Peer::WaitClose()});
  PatchServerConnection conn{platform::Env::Default()};
  conn.Initialize();
  ASSERT_TRUE(conn.Connect(SocketAddress("127.0.0.1", peer.port())).ok());
  EXPECT_EQ(scanner->Step().RequestCheckList(conn, "A", 1), "");
  EXPECT_EQ(scanner->GetProgress().error, UpdateScanner::ERROR_TIMED_OUT);
  EXPECT_EQ(scanner->GetProgress().state, UpdateScanner::STATE_ERROR);
  conn.Close();
  peer.Finished();
}
